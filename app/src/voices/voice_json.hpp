#pragma once

// Gallery records as the user interface receives them, keys in fixed order.

#include <nlohmann/json.hpp>

#include "kelvanto/voiceid/consolidate.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"

namespace kelvanto::app::voices {

nlohmann::ordered_json speaker_summary_json(const voiceid::SpeakerSummary& voice);
nlohmann::ordered_json voice_sample_json(const voiceid::VoiceSample& sample);
nlohmann::ordered_json consent_event_json(const voiceid::ConsentEvent& event);
nlohmann::ordered_json proposal_json(const voiceid::ConsolidationProposal& proposal);
// A 32-bit float in its shortest form that reads back as the same float; null when not finite.
nlohmann::ordered_json f32_json(float value);

}  // namespace kelvanto::app::voices
