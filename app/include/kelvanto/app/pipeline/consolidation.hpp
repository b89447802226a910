#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/voiceid/embedder.hpp"
#include "kelvanto/voiceid/profiling.hpp"

namespace kelvanto::app::pipeline {

// Repairs one recording's diarized turns: clusters that are the owner's voice as heard on the
// microphone lane are dropped, clusters that sound alike are joined (unless the gallery knows them
// as two different people), then indices are made dense, turns sorted and touching turns of one
// speaker joined. Without an embedder, or when profiling fails, the turns come back as they were.
std::vector<voiceid::SpeakerTurn> consolidate_speakers(const AppState& state,
                                                       const voiceid::SpeakerEmbedder* embedder,
                                                       std::vector<voiceid::SpeakerTurn> turns,
                                                       std::span<const float> signal,
                                                       std::optional<std::span<const float>> owner_lane,
                                                       float merge_threshold, float owner_dedup_threshold);
// The same over lanes read a range at a time; `owner_lane` may be null.
std::vector<voiceid::SpeakerTurn> consolidate_speakers(const AppState& state,
                                                       const voiceid::SpeakerEmbedder* embedder,
                                                       std::vector<voiceid::SpeakerTurn> turns,
                                                       const base::SampleSource& signal,
                                                       const base::SampleSource* owner_lane,
                                                       float merge_threshold, float owner_dedup_threshold);

}  // namespace kelvanto::app::pipeline
