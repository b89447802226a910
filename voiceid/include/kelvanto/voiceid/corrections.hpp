#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "kelvanto/voiceid/time_range.hpp"
#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// The voice sample kept with a correction because the user opted in to enrollment.
struct EnrollSample {
  Voiceprint centroid;
  std::uint64_t speech_ms = 0;
  friend bool operator==(const EnrollSample&, const EnrollSample&) = default;
};

// "Live speaker N is this person", with what is needed to find that speaker after the recording.
struct LiveCorrection {
  std::uint32_t live_speaker = 0;
  Voiceprint centroid;
  std::vector<TimeRange> spans_ms;
  std::optional<std::int64_t> person_id;
  std::string name;
  std::optional<EnrollSample> enroll_sample;
  friend bool operator==(const LiveCorrection&, const LiveCorrection&) = default;
};

// <note folder>/corrections.json
std::filesystem::path corrections_path(const std::filesystem::path& note_folder);

// The file's corrections; a missing file and a file that does not parse both give an empty list.
Result<std::vector<LiveCorrection>> load_corrections(const std::filesystem::path& note_folder);
// As load_corrections, but a file that does not parse is an error, so a caller that rewrites
// the list never replaces a damaged file it could not read.
Result<std::vector<LiveCorrection>> load_corrections_strict(const std::filesystem::path& note_folder);
// Replaces the file through a temporary sibling, so a reader sees the old list or the new one.
Result<void> save_corrections(const std::filesystem::path& note_folder,
                              std::span<const LiveCorrection> corrections);

// The file's text: compact JSON, keys in a fixed order. A centroid holding a value that is not
// finite is left out, so the file always reads back.
std::string serialize_corrections(std::span<const LiveCorrection> corrections);
std::expected<std::vector<LiveCorrection>, base::json::Error> parse_corrections(std::string_view text);

}  // namespace kelvanto::voiceid
