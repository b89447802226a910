#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Turning an audio file recorded elsewhere into a recording file.
namespace kelvanto::audio {

// Longest recording an import accepts, in whole seconds (12 hours).
inline constexpr std::uint64_t kMaxImportSeconds = 43'200;

struct ImportOutcome {
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool passthrough = false;

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

struct ImportError {
  enum class Kind { unsupported, read_failure, corrupt, empty, too_large };
  Kind kind = Kind::corrupt;
  std::string detail;  // the system's, writer's or decoder's text; never shown to the user

  // "unsupported", "read_failure", …
  std::string_view kind_name() const;
  // The fixed text the user sees for the kind.
  std::string_view message() const;
};

// Copies a 16-bit integer PCM WAV file unchanged to `destination`. Nothing (and no copy) when the
// header is valid but of another width or floating point, so the caller decodes it instead.
// The destination is never removed here.
std::expected<std::optional<ImportOutcome>, ImportError> try_wav_passthrough(
    const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kelvanto::audio

namespace kelvanto::audio {

// The extension rule of imports: after the last "." of the file name; none for "name", ".wav"
// and "..". Lower-cased ASCII; nothing when missing or not UTF-8.
std::optional<std::string> import_extension(const std::filesystem::path& path);

// Makes `destination` a 16-bit recording file of `source` (WAV, MP3, M4A or FLAC) at the
// source's own rate and channel count: copied when it already has that form, decoded otherwise.
// Any failure after decoding began removes the destination.
std::expected<ImportOutcome, ImportError> import_audio_file(const std::filesystem::path& source,
                                                            const std::filesystem::path& destination);

}  // namespace kelvanto::audio
