#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::app::pipeline {

// The resident speaker-embedding extractor for the model file, loaded on first use (concurrent
// first users wait for one load and share it) and stamped with the time of this use. None when
// it cannot be loaded: logged, and the next call tries again. A different model file replaces
// the resident one.
std::shared_ptr<const voiceid::SpeakerEmbedder> resident_embedding_extractor(
    const AppState& state, const std::filesystem::path& model);

// Drops the slot's extractor when it was last handed out at least `idle` before `now`; true when
// one was dropped.
bool release_idle_extractor(ResidentExtractorSlot& slot, std::chrono::steady_clock::duration idle,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kelvanto::app::pipeline
