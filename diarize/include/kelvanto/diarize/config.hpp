#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/diarize/clustering.hpp"
#include "kelvanto/diarize/plda.hpp"

namespace kelvanto::diarize {

struct DiarizeModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
};

struct DiarizeConfig {
  std::optional<std::string> provider;  // absent: extractors get "cpu", the log shows "<default>"
  std::optional<PldaModel> plda_model;  // used only by ClusterMethod::Plda
  std::optional<std::uint32_t> num_speakers;
  float cluster_threshold = 0.5f;  // cosine distance
  float min_duration_on = 0.5f;    // seconds
  float seg_hop_secs = 2.0f;
  bool center_embeddings = false;
  ClusterMethod cluster_method = ClusterMethod::Agglomerative;
};

// The configuration every caller builds; only the threshold differs.
DiarizeConfig standard_diarize_config(float cluster_threshold);

// KELVANTO_DIARIZE_SEG_HOP_SECS when its whole text is a decimal number above 0 (no white space
// allowed), else 2.0.
float seg_hop_secs_from_env();

// KELVANTO_DIARIZE_MAX_THREADS trimmed, as a positive whole number; read afresh on every call.
std::optional<std::uint32_t> diarize_thread_cap();

// The hop in samples: round half away from zero (negative and NaN give 0; too large saturates),
// clamped to 270..160,000.
std::uint64_t hop_samples_for(float seg_hop_secs);

// Extractors per engine: floor(processors × 0.7 + 0.001), at least 1, capped, clamped to 1..3.
std::uint32_t embed_pool_size(std::uint32_t processors, std::optional<std::uint32_t> cap);

// An unsigned decimal after trimming white space; a leading "+" is accepted, a lone sign is not.
std::optional<std::uint64_t> parse_trimmed_unsigned(std::string_view text);

// The environment variable's text, none when unset.
std::optional<std::string> env_text(const char* name);

}  // namespace kelvanto::diarize
