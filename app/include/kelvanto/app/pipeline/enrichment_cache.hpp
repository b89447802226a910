#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_error.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto/voiceid/participant.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

// "enrichment-cache.json": the enrichment pass's result stamped with a key over all its inputs.
namespace kelvanto::app::pipeline {

struct EnrichmentCache {
  std::string key;
  std::vector<vault::TranscriptSegment> segments;
  std::optional<voiceid::NoteSpeakers> speakers;
  std::optional<vault::MeetingSummary> summary;
};

// Everything the pass's result depends on.
struct EnrichmentKeyInputs {
  std::filesystem::path audio;
  std::span<const vault::TranscriptSegment> segments;
  std::optional<std::string> manual_notes;  // the text under "## My notes"
  // The models as resolved for the pass; none when not found.
  std::optional<std::filesystem::path> segmentation_model;
  std::optional<std::filesystem::path> embedding_model;
  std::optional<std::filesystem::path> summarizer_model;
  bool diarization_enabled = false;
  bool summarization_enabled = false;
  bool auto_attribution_enabled = false;
  float diarize_cluster_threshold = 0;
  float overlap_near = 0;
  float auto_attribution_tau_abs = 0;
  float auto_attribution_tau_margin = 0;
  std::span<const voiceid::CalendarCandidate> calendar_candidates;
};

// The framed bytes that follow the audio file in the key, from "\0transcript:" on (exposed so
// the framing can be checked byte for byte).
std::string enrichment_key_tail(const EnrichmentKeyInputs& inputs);
// SHA-256 (lower-case hex) over "kelvanto-enrichment-cache-v", version 1, "\0audio:" with the
// audio file's length and bytes, then the tail. None when the audio cannot be read.
std::optional<std::string> enrichment_cache_key(const EnrichmentKeyInputs& inputs);

// A 32-bit value in the shortest decimal that reads back the same, no exponent, no fraction
// when whole ("1", "0.35").
std::string shortest_fixed(float value);

// The strict reader (unknown keys skipped; a repeated key, a wrong type, a missing required
// member or trailing text refused).
std::expected<EnrichmentCache, base::json::Error> parse_enrichment_cache(std::string_view text);
// None when the file is missing, unreadable or refused; nothing is reported.
std::optional<EnrichmentCache> read_enrichment_cache(const std::filesystem::path& path);

// The canonical two-space text; fails on text that is not UTF-8.
std::expected<std::string, std::string> serialize_enrichment_cache(const EnrichmentCache& cache);
// Replaces the file through a temporary sibling; a record that cannot be serialised leaves the
// file as it was and reports EINVAL.
std::expected<void, base::IoError> write_enrichment_cache(const EnrichmentCache& cache,
                                                          const std::filesystem::path& path);

}  // namespace kelvanto::app::pipeline
