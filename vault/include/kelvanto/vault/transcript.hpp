#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"

// The transcript document kept beside a note as "transcript.json".
namespace kelvanto::vault {

inline constexpr std::string_view kTranscriptFileName = "transcript.json";

struct TranscriptSegment {
  std::optional<std::string> id;  // "seg-<position>" for machine output
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;       // diarization label
  std::optional<std::string> speaker_name;  // display name given to that label
  std::optional<float> confidence;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct TranscriptDocument {
  std::optional<std::uint32_t> schema_version;
  std::string model;
  std::optional<std::string> language;
  std::filesystem::path source_path;
  std::uint32_t source_sample_rate_hz = 0;
  std::uint16_t source_channels = 0;
  std::uint64_t duration_ms = 0;
  base::UtcInstant created_at;
  std::vector<TranscriptSegment> segments;
  std::optional<base::UtcInstant> edited_at;  // set when a person edited it
  std::optional<std::string> machine_hash;    // hash of the segments as the machine made them

  // Strict reader of the file's bytes: one JSON object (or the array of its eleven values in
  // key order); unknown keys are skipped, repeated keys and missing required keys fail.
  static std::expected<TranscriptDocument, base::json::Error> from_json(std::string_view bytes);
  // Reads the file first: an unreadable file is `Io`, a bad document `Json`.
  template <std::same_as<std::filesystem::path> Path>
  static std::expected<TranscriptDocument, VaultError> from_json(const Path& path) {
    return read_file(path);
  }

  // The file's bytes: two-space pretty JSON without a final line break. Fails only for a
  // `source_path` that is not valid UTF-8.
  std::expected<std::string, base::json::Error> to_json() const;

  // Prepares fresh machine output for storing: schema 1, "seg-<position>" ids where missing,
  // no `edited_at`, and `machine_hash` of the segments.
  void stamp_machine_output();

  // Whether a person changed it since the machine made it: `edited_at` is set, or the stored
  // hash no longer matches the segments. Without either it counts as untouched.
  bool is_edited() const;

  friend bool operator==(const TranscriptDocument&, const TranscriptDocument&) = default;

 private:
  static std::expected<TranscriptDocument, VaultError> read_file(const std::filesystem::path& path);
};

// SHA-256 over each segment's start, end, text and speaker label (lengths and times as 8-byte
// little-endian integers), in 64 lower-case hexadecimal characters.
std::string transcript_machine_hash(std::span<const TranscriptSegment> segments);

}  // namespace kelvanto::vault
