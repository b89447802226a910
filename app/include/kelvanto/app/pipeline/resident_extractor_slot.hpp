#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "kelvanto/voiceid/embedder.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::app::pipeline {

using EmbedderLoader = std::function<voiceid::Result<std::shared_ptr<const voiceid::SpeakerEmbedder>>(
    const std::filesystem::path&)>;

// The one speaker-embedding extractor the program keeps loaded, shared by every user. Whoever
// reads or changes a member holds `mutex`; the idle reaper empties `extractor` once `last_use`
// is old enough (holders that took it before keep using their reference).
struct ResidentExtractorSlot {
  std::mutex mutex;
  std::shared_ptr<const voiceid::SpeakerEmbedder> extractor;
  std::filesystem::path model;
  std::chrono::steady_clock::time_point last_use{};
  // How a missing extractor is made; the real one (or the test embedder) unless a test swaps it.
  EmbedderLoader loader;
};

}  // namespace kelvanto::app::pipeline
