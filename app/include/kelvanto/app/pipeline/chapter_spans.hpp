#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/vault/chapters.hpp"
#include "kelvanto/vault/relations_transcript.hpp"

// Where a meeting's chapters begin and end: cuts at the strongest topic changes between the
// embeddings of consecutive transcript turns, at least two minutes apart, at most twelve chapters.
namespace kelvanto::app::pipeline {

// The index's kind of chunk for one transcript turn; a chunk without a kind is one.
inline constexpr std::string_view kTurnSection = "turn";

// One row of the index's `embeddings` for the note, in `chunk_ord` order.
struct EmbeddingChunk {
  std::optional<std::string> section;
  std::optional<std::string> segment_id;
  std::vector<float> vector;
};

// A chapter before it has a title.
struct ChapterSpan {
  std::string start_segment_id;
  std::string end_segment_id;
  std::string excerpt;  // one "speaker: text" line per segment
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  friend bool operator==(const ChapterSpan&, const ChapterSpan&) = default;
};

// The consecutive chapters covering every segment; nothing when no chunk is a usable turn of a
// known segment (finite, not all zero, as long as the first usable one).
std::optional<std::vector<ChapterSpan>> chapter_spans(std::span<const EmbeddingChunk> chunks,
                                                      std::span<const vault::RawTranscriptSegment> segments);

// The title request's input: each span's excerpt, in order.
std::vector<std::string> chapter_excerpts(std::span<const ChapterSpan> spans);

// Spans and titles paired in order (as many as the shorter list) as generated chapters.
std::vector<vault::Chapter> build_chapter_records(std::span<const ChapterSpan> spans,
                                                  std::span<const std::string> titles);

}  // namespace kelvanto::app::pipeline
