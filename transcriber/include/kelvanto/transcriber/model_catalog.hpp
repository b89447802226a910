#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::transcriber {

inline constexpr std::string_view kDefaultWhisperModel = "large-v3-turbo-q5_0";

struct WhisperModelEntry {
  std::string_view id;
  std::string_view label;
  std::string_view file;
  std::uint32_t size_mb = 0;
  bool english_only = false;
};

// The seven models, in listing order.
std::span<const WhisperModelEntry> whisper_catalog();
const WhisperModelEntry* whisper_catalog_entry(std::string_view id);

// Where downloads come from: the repository address (rows add "/resolve/main/<file>") and the
// published files' SHA-256 digests by file name. Both are settings.
struct WhisperModelSource {
  std::string repository = "https://huggingface.co/ggerganov/whisper.cpp";
  std::vector<std::pair<std::string, std::string>> sha256_by_file;
};
std::string whisper_download_url(const WhisperModelSource& source, const WhisperModelEntry& entry);
std::optional<std::string> whisper_expected_digest(const WhisperModelSource& source,
                                                   const WhisperModelEntry& entry);

// The user's models folder and, when the program has a resources folder, the bundled one.
struct ModelDirs {
  std::filesystem::path user_models_dir;
  std::optional<std::filesystem::path> resources_models_dir;
};

enum class ModelSource { bundled, user_data, env_override };
std::string_view model_source_name(ModelSource source);  // "bundled", "user_data", "env_override"

struct ModelLocation {
  std::string key;
  std::string display_name;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  ModelSource source = ModelSource::user_data;

  friend bool operator==(const ModelLocation&, const ModelLocation&) = default;
};

inline constexpr std::string_view kWhisperModelOverride = "KELVANTO_WHISPER_MODEL";

// KELVANTO_WHISPER_MODEL when it names a regular file (for every key), else the catalogue file in
// the bundled folder, else in the user folder. Only regular files count: a folder never loads.
std::optional<ModelLocation> locate_whisper_model(const ModelDirs& dirs, std::string_view key);
std::vector<ModelLocation> installed_whisper_models(const ModelDirs& dirs);

}  // namespace kelvanto::transcriber
