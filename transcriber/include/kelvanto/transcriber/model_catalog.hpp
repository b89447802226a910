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

// Where downloads come from: the repository address and the revision the files are pinned to
// (rows add "/resolve/<revision>/<file>"), and the published files' SHA-256 digests by file name.
// All are settings of the build; the defaults are the published files.
struct WhisperModelSource {
  std::string repository = "https://huggingface.co/ggerganov/whisper.cpp";
  std::string revision = "5359861c739e955e79d9a303bcbc70fb988958b1";
  std::vector<std::pair<std::string, std::string>> sha256_by_file = {
      {"ggml-small.bin", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"ggml-large-v3-turbo.bin", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
      {"ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {"ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {"ggml-base.en.bin", "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
      {"ggml-tiny.en.bin", "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
      {"ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
  };
};
std::string whisper_download_url(const WhisperModelSource& source, const WhisperModelEntry& entry);
std::optional<std::string> whisper_expected_digest(const WhisperModelSource& source,
                                                   const WhisperModelEntry& entry);

// The fast English engine's ggml files, fetched into its version's bundle folder
// (parakeet_models_dir's sibling). Only version 3 is published in the format the engine loads:
// the version 2 row has no digest, so it is refused rather than fetched unverified.
inline constexpr std::string_view kFastEnglishBundleV3 = "parakeet-tdt-0.6b-v3-coreml";
struct FastEnglishModelEntry {
  std::string_view id;
  std::string_view label;
  std::string_view file;
  std::string_view bundle;
  std::uint32_t size_mb = 0;
};

std::span<const FastEnglishModelEntry> fast_english_catalog();
const FastEnglishModelEntry* fast_english_catalog_entry(std::string_view id);
// The first catalogue file of `bundle`'s rows present as a regular file in `folder` (links followed).
std::optional<std::filesystem::path> present_fast_english_weights(const std::filesystem::path& folder,
                                                                  std::string_view bundle);

struct FastEnglishModelSource {
  std::string repository = "https://huggingface.co/ggml-org/parakeet-GGUF";
  std::string revision = "35156454d1a39de06863303dd209fd2bed6ee079";
  std::vector<std::pair<std::string, std::string>> sha256_by_file = {
      {"ggml-parakeet-tdt-0.6b-v3-f16.bin",
       "833bffc9513b2cae867ee9e51633cfd11e4d51aaa5597c8ac02159385a2b426f"},
      {"ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
       "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e"},
      {"ggml-parakeet-tdt-0.6b-v3-q4_0.bin",
       "aa7fe2f5fb47d863ca23e8b1d490632d63a2599f515268b6d6bd656158dad45e"},
  };
};
std::string fast_english_download_url(const FastEnglishModelSource& source,
                                      const FastEnglishModelEntry& entry);
std::optional<std::string> fast_english_expected_digest(const FastEnglishModelSource& source,
                                                        const FastEnglishModelEntry& entry);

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
