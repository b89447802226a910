#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment_progress.hpp"
#include "kelvanto/app/pipeline/transcript_persist.hpp"
#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/diarize/resident.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/embedder.hpp"
#include "kelvanto/voiceid/profiling.hpp"

namespace kelvanto::app::pipeline {

// Who spoke when, handed from diarization to voice identification.
struct DiarizationOutcome {
  std::vector<voiceid::SpeakerTurn> turns;               // after consolidation
  std::shared_ptr<const base::SampleSource> lane_audio;  // 16 kHz, the lane the turns describe
  // The resident extractor behind a memo of this note's embeddings; none without an extractor.
  std::shared_ptr<const voiceid::SpeakerEmbedder> embedding_source;
};

// Labels the transcript's segments "Speaker <n>" (and "You" for the owner's own microphone in a
// two-lane recording), re-renders its Markdown and gives the turns, or nothing when the note gets
// no speaker analysis (logged; the transcript is then left as it was).
std::optional<DiarizationOutcome> diarize_note(
    const shell::AppHandle& app, std::shared_ptr<diarize::ResidentDiarizer> diarizer,
    const std::filesystem::path& models_dir, const std::filesystem::path& recording,
    const transcriber::TranscriptHeader& header, float cluster_threshold, TranscriptWorkingCopy& copy,
    const EnrichmentStepCallback& step, EnrichmentPercentCallback percent);

// The vector centred on the cohort's mean and scaled to unit length when the cohort's dimension
// matches and the result is defined; a plain copy otherwise.
std::vector<float> calibrate_vector(const voiceid::Cohort* cohort, std::span<const float> vector);

// Per segment (start, end): the speaker with the most overlap among the turns, "Speaker <index+1>"
// (ties to the lower index), none without overlap or for a segment that does not run forward.
std::vector<std::optional<std::string>> label_by_overlap(
    std::span<const voiceid::SpeakerTurn> turns,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> segments);

// Every gallery voice, read under the gallery lock; empty when the gallery is closed or unreadable.
std::vector<voiceid::GalleryVoice> gallery_voices(const AppState& state);

}  // namespace kelvanto::app::pipeline
