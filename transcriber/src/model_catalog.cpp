/*
 * Holds the fixed tables of downloadable whisper and fast English models and answers questions
 * about them: which entry an id names, where its file is fetched from, which digest is expected
 * and whether it is on disk. Both tables live as long as the program, so the spans and entry
 * pointers handed out stay valid. Locating a whisper model tries the override variable, then the
 * bundled folder, then the user's folder, and the source recorded in the result tells which one
 * matched.
 */
#include "kelvanto/transcriber/model_catalog.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::transcriber {
namespace {

// The table order shows outside: installed_whisper_models reports its finds in this sequence.
constexpr std::array<WhisperModelEntry, 7> kCatalog{{
    {"small", "small (multilingual)", "ggml-small.bin", 466, false},
    {"large-v3-turbo", "highest accuracy (multilingual)", "ggml-large-v3-turbo.bin", 1550, false},
    {"large-v3-turbo-q5_0", "high accuracy, compact (multilingual)", "ggml-large-v3-turbo-q5_0.bin", 548,
     false},
    {"base", "base (multilingual)", "ggml-base.bin", 142, false},
    {"base.en", "base (English)", "ggml-base.en.bin", 142, true},
    {"tiny.en", "tiny (English)", "ggml-tiny.en.bin", 75, true},
    {"tiny", "tiny (multilingual)", "ggml-tiny.bin", 75, false},
}};

constexpr std::string_view kV3Bundle = kFastEnglishBundleV3;
// The order is a preference. Entries sharing a bundle are tried from the top, so among the v3
// files full precision comes before q8_0, and q8_0 before q4_0.
constexpr std::array<FastEnglishModelEntry, 4> kFastEnglishCatalog{{
    {"parakeet-tdt-0.6b-v3-f16", "fast English, full precision", "ggml-parakeet-tdt-0.6b-v3-f16.bin",
     kV3Bundle, 1198},
    {"parakeet-tdt-0.6b-v3-q8_0", "fast English, compact", "ggml-parakeet-tdt-0.6b-v3-q8_0.bin", kV3Bundle,
     638},
    {"parakeet-tdt-0.6b-v3-q4_0", "fast English, smallest", "ggml-parakeet-tdt-0.6b-v3-q4_0.bin", kV3Bundle,
     340},
    {"parakeet-tdt-0.6b-v2", "fast English, version 2", "ggml-parakeet-tdt-0.6b-v2.bin",
     "parakeet-tdt-0.6b-v2-coreml", 0},
}};

// A template because the whisper and fast English sources and entries are separate types; it needs
// just sha256_by_file on one and file on the other. With duplicate names the first pair wins, and
// nullopt means that the source lists no digest for the file.
template <class Source, class Entry>
std::optional<std::string> digest_of(const Source& source, const Entry& entry) {
  for (const auto& [file, digest] : source.sha256_by_file) {
    if (file == entry.file) return digest;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a regular file counts, while a directory or a
  // dangling link does not. A file of zero bytes gives an engaged optional holding 0, so callers
  // must test the optional and not the number.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Falls back to the key itself, because an overridden model may run under a key the catalog does
// not know.
std::string display_name(std::string_view key) {
  const auto* entry = whisper_catalog_entry(key);
  return std::string(entry ? entry->label : key);
}

}  // namespace

std::span<const WhisperModelEntry> whisper_catalog() {
  return kCatalog;
}

const WhisperModelEntry* whisper_catalog_entry(std::string_view id) {
  for (const auto& entry : kCatalog) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The parts are joined with single slashes, so the repository must come without a trailing one.
std::string whisper_download_url(const WhisperModelSource& source, const WhisperModelEntry& entry) {
  return source.repository + "/resolve/" + source.revision + "/" + std::string(entry.file);
}

std::optional<std::string> whisper_expected_digest(const WhisperModelSource& source,
                                                   const WhisperModelEntry& entry) {
  return digest_of(source, entry);
}

std::span<const FastEnglishModelEntry> fast_english_catalog() {
  return kFastEnglishCatalog;
}

const FastEnglishModelEntry* fast_english_catalog_entry(std::string_view id) {
  for (const auto& entry : kFastEnglishCatalog) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Returns the first file present in table order, so with both q8_0 and q4_0 in the folder the q8_0
// path comes back. An unknown bundle matches no entry and gives nullopt.
std::optional<std::filesystem::path> present_fast_english_weights(const std::filesystem::path& folder,
                                                                  std::string_view bundle) {
  for (const auto& entry : kFastEnglishCatalog) {
    if (entry.bundle != bundle) continue;
    auto path = folder / entry.file;
    if (regular_file_size(path)) return path;
  }
  return std::nullopt;
}

std::string fast_english_download_url(const FastEnglishModelSource& source,
                                      const FastEnglishModelEntry& entry) {
  return source.repository + "/resolve/" + source.revision + "/" + std::string(entry.file);
}

std::optional<std::string> fast_english_expected_digest(const FastEnglishModelSource& source,
                                                        const FastEnglishModelEntry& entry) {
  return digest_of(source, entry);
}

std::string_view model_source_name(ModelSource source) {
  switch (source) {
    case ModelSource::bundled:
      return "bundled";
    case ModelSource::user_data:
      return "user_data";
    case ModelSource::env_override:
      return "env_override";
  }
  // Reached just for a value outside the enumerators; having no default case lets the compiler
  // warn when a new one is left out.
  return "user_data";
}

std::optional<ModelLocation> locate_whisper_model(const ModelDirs& dirs, std::string_view key) {
  // Checked before the catalog, so an override works for an unknown key too. If it is unset, not
  // valid UTF-8 or not a regular file, the search carries on as if it were absent.
  if (const char* forced = std::getenv(kWhisperModelOverride.data());
      forced && base::unicode::is_valid_utf8(forced)) {
    if (const auto size = regular_file_size(forced))
      return ModelLocation{std::string(key), display_name(key), forced, *size, ModelSource::env_override};
  }
  const auto* entry = whisper_catalog_entry(key);
  if (!entry) return std::nullopt;
  // The bundled folder is optional and goes first, so a bundled copy hides a user's copy of the
  // same file.
  if (dirs.resources_models_dir) {
    const auto path = *dirs.resources_models_dir / entry->file;
    if (const auto size = regular_file_size(path))
      return ModelLocation{std::string(key), std::string(entry->label), path, *size, ModelSource::bundled};
  }
  const auto path = dirs.user_models_dir / entry->file;
  if (const auto size = regular_file_size(path))
    return ModelLocation{std::string(key), std::string(entry->label), path, *size, ModelSource::user_data};
  return std::nullopt;
}

std::vector<ModelLocation> installed_whisper_models(const ModelDirs& dirs) {
  std::vector<ModelLocation> found;
  for (const auto& entry : kCatalog) {
    if (auto location = locate_whisper_model(dirs, entry.id)) found.push_back(std::move(*location));
  }
  return found;
}

}  // namespace kelvanto::transcriber
