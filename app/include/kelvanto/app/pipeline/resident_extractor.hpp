#pragma once

#include <filesystem>
#include <memory>

#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::app::pipeline {

// The speaker-embedding extractor kept loaded for one model file, created on first use behind a
// per-step cache and shared by every later caller; none when it cannot be created (logged). A
// different model file replaces the resident one.
std::shared_ptr<const voiceid::SpeakerEmbedder> resident_embedding_extractor(const std::filesystem::path& model);

}  // namespace kelvanto::app::pipeline
