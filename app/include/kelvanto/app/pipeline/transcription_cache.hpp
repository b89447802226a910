#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/transcriber/provider.hpp"

// "transcription-cache.json": which audio, provider and configuration made the stored transcript.
namespace kelvanto::app::pipeline {

struct TranscriptionCache {
  std::string key;
  std::uint64_t segments_indexed = 0;
  friend bool operator==(const TranscriptionCache&, const TranscriptionCache&) = default;
};

// SHA-256 (lower-case hex) over the framed inputs: "kelvanto-transcription-cache-v", version 1,
// then "\0audio:" with the file's length and bytes, "\0provider:" with the id, "\0config:" with
// the entry count and each key and value by length, keys in byte order. The file is streamed;
// none when it cannot be read whole.
std::optional<std::string> transcription_cache_key(const std::filesystem::path& audio,
                                                   std::string_view provider_id,
                                                   const transcriber::ProviderConfig& config);

// The object {"key", "segments_indexed"} (any order, unknown keys skipped, a repeated or missing
// key refused) or the array [key, segments_indexed]; none for anything else.
std::optional<TranscriptionCache> parse_transcription_cache(std::string_view text);
// None when the file is missing, unreadable or refused.
std::optional<TranscriptionCache> read_transcription_cache(const std::filesystem::path& path);

// Two-space JSON, replacing the file through a temporary sibling.
std::expected<void, base::IoError> write_transcription_cache(const std::filesystem::path& path,
                                                             const TranscriptionCache& cache);

}  // namespace kelvanto::app::pipeline
