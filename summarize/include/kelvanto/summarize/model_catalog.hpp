#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/sha256.hpp"

// Which language-model file the companion is given.
namespace kelvanto::summarize {

inline constexpr std::string_view kSummarizeModelVariable = "KELVANTO_SUMMARIZE_MODEL";
inline constexpr std::string_view kSummarizeRollbackVariable = "KELVANTO_SUMMARIZE_ROLLBACK";
// The model-hosting service the download paths are relative to.
inline constexpr std::string_view kModelHost = "https://huggingface.co";

struct SummarizerModelEntry {
  std::string_view id;
  std::string_view label;
  std::string_view file_name;
  std::string_view url;
  std::string_view override_env;
  std::optional<std::string_view> sha256;  // a row without one is never downloaded
  std::uint32_t approx_size_mb;
};

extern const std::array<SummarizerModelEntry, 3> kSummarizerModelCatalog;

// The one built-in embedding model of semantic search. Only its download is used: nothing loads
// the file or computes embeddings yet.
struct EmbeddingModelSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view file_name;
  std::string_view url;
  std::string_view override_env;
  std::optional<std::string_view> sha256;
  std::string_view query_instruction;
  std::uint32_t approx_size_mb;
  std::uint32_t dimension;
  std::uint32_t max_tokens;
  bool normalize;
};

extern const EmbeddingModelSpec kEmbeddingModel;

// KELVANTO_SUMMARIZE_ROLLBACK, as set (untrimmed): "gemma" in any ASCII case picks the Gemma row;
// unset, blank, "0" or "false" in any case keep the default; anything else picks Qwen3 4B Instruct.
const SummarizerModelEntry& select_summarizer_model();

// KELVANTO_SUMMARIZE_MODEL when it names an existing regular file (links followed); else the
// selected row's file in `models_dir` when it is one; else none.
std::optional<std::filesystem::path> resolve_summarizer_model_path(const std::filesystem::path& models_dir);

// 64 lower-case hexadecimal digits, first byte first.
std::string hex_lower(const base::Sha256Digest& digest);

}  // namespace kelvanto::summarize
