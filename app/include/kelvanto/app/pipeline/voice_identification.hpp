#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/diarization_step.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::pipeline {

struct VoiceIdSettings {
  bool auto_attribution_enabled = false;
  bool calendar_priors_enabled = false;
  float overlap_near = 0;
  float tau_abs = 0;
  float tau_margin = 0;
};

// The note's participants: each diarized speaker's fingerprint matched against the gallery
// (named when confident, otherwise "Participant <n>" with a suggestion when one holds), and
// confident voices grown by one sample of this note. Without usable speaker data it falls back
// to the labels the transcript carries; nothing when there are none.
std::optional<std::vector<voiceid::Participant>> identify_voices(
    const AppState& state, const std::filesystem::path& models_dir, std::string_view note_id,
    const VoiceIdSettings& settings, const vault::TranscriptDocument& transcript,
    const std::optional<DiarizationOutcome>& outcome);

// One placeholder participant per speaker label of the transcript, in order of first appearance.
std::optional<std::vector<voiceid::Participant>> participants_from_labels(
    const vault::TranscriptDocument& transcript);

}  // namespace kelvanto::app::pipeline
