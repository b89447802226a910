#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::app::pipeline {

// The speaker-embedding extractor kept loaded for one model file, created on first use behind a
// per-step cache and shared by every later caller; none when it cannot be created (logged). A
// different model file replaces the resident one.
// Every call stamps the slot's last use.
std::shared_ptr<const voiceid::SpeakerEmbedder> resident_embedding_extractor(const std::filesystem::path& model);

// The last call's instant while an extractor is resident; none while the slot is empty.
std::optional<std::chrono::steady_clock::time_point> embedding_extractor_last_use();

// Empties the slot when its extractor was last handed out at least `idle` before `now`; work
// still holding the extractor finishes with it. True when one was released.
bool release_idle_embedding_extractor(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration idle);

}  // namespace kelvanto::app::pipeline
