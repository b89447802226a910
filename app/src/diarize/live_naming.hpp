#pragma once

#include <span>

#include "kelvanto/app/diarize/live_label.hpp"

namespace kelvanto::app {

// Offers the unnamed speakers with enough speech to the matcher against the voices nobody holds
// yet; a voice confidently matched twice in a row names its speaker. True when one was named.
bool name_from_gallery(LiveLabelState& labels, const voiceid::Cohort* cohort,
                       std::span<const voiceid::GalleryVoice> voices, const voiceid::MatchConfig& config);

}  // namespace kelvanto::app
