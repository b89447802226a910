#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"

namespace kelvanto::app::voices {

// One voiceprint of an enrollment and the clip of the piece it came from.
struct VoiceprintExemplar {
  voiceid::Voiceprint voiceprint;
  std::int64_t duration_ms = 0;
  std::optional<voiceid::SampleClip> clip;
};

// Voiceprints of 16 kHz mono audio, one per 20-s piece (a short tail joins the piece before
// it), with the user-facing message when the models or the extractor are missing.
std::expected<std::vector<VoiceprintExemplar>, std::string> build_voiceprint(const AppState& state,
                                                                            std::span<const float> samples);

}  // namespace kelvanto::app::voices
