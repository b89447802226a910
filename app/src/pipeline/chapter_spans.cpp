/*
 * Cuts a transcript into chapters where the embeddings of neighbouring turns differ most. Chunks
 * are reduced to one vector per segment, the distance between each two consecutive vectors may
 * propose a cut, and the strongest cuts that leave long enough chapters are kept. Each stretch
 * between two cuts becomes a span with its ids, times and text. build_chapter_records pairs spans
 * with titles by index, so titles must come in the order of the spans and of the excerpts taken
 * from them.
 */
#include "kelvanto/app/pipeline/chapter_spans.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr double kBoundaryDistance = 0.25;
constexpr std::uint64_t kShortestChapterMs = 119'999;  // a cut needs more than this on each side
constexpr std::size_t kMaxBoundaries = 13;             // both ends included: twelve chapters

struct Point {
  std::size_t position;  // of the chunk's segment in the transcript
  std::span<const float> vector;
};

struct Candidate {
  std::size_t position;
  double distance;
};

// An all-zero vector has no direction, and a NaN or infinity would spoil the distance and the sort
// that compares it.
bool usable(std::span<const float> vector) {
  return !vector.empty() && std::ranges::all_of(vector, [](float x) { return std::isfinite(x); }) &&
         std::ranges::any_of(vector, [](float x) { return x != 0.0F; });
}

double cosine_distance(std::span<const float> a, std::span<const float> b) {
  double dot = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += double(a[i]) * double(b[i]);
  const auto norm = [](std::span<const float> v) {
    double sum = 0.0;
    for (const float x : v) sum += double(x) * double(x);
    return std::sqrt(sum);
  };
  const double na = norm(a);
  const double nb = norm(b);
  if (na == 0.0 || nb == 0.0) return 0.0;
  // Rounding can push the quotient slightly past 1, which would give a distance below zero.
  return std::clamp(1.0 - dot / (na * nb), 0.0, 2.0);
}

// One point per segment: the lowest-ordered usable turn chunk, all of the first point's length.
std::vector<Point> turn_points(std::span<const EmbeddingChunk> chunks,
                               std::span<const vault::RawTranscriptSegment> segments) {
  std::map<std::string_view, std::size_t> positions;
  for (std::size_t i = 0; i < segments.size(); ++i) positions[segments[i].id] = i;
  std::vector<Point> points;
  for (const auto& chunk : chunks) {
    // A chunk without a section counts as a turn chunk.
    if (chunk.section.value_or(std::string(kTurnSection)) != kTurnSection || !chunk.segment_id) continue;
    const auto found = positions.find(*chunk.segment_id);
    if (found == positions.end() || !usable(chunk.vector)) continue;
    points.push_back({found->second, chunk.vector});
  }
  // Stable, so chunks of one segment stay in their given order and unique keeps the first of them.
  std::ranges::stable_sort(points, {}, &Point::position);
  const auto repeats = std::ranges::unique(points, {}, &Point::position);
  points.erase(repeats.begin(), repeats.end());
  if (!points.empty()) {
    const std::size_t size = points.front().vector.size();
    std::erase_if(points, [size](const Point& p) { return p.vector.size() != size; });
  }
  return points;
}

// Stops at zero, as an unsigned difference would wrap to a huge length when times are out of order
// and let a cut pass.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::vector<std::size_t> boundaries_of(const std::vector<Point>& points,
                                       std::span<const vault::RawTranscriptSegment> segments) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double d = cosine_distance(points[i - 1].vector, points[i].vector);
    // At 0.25, a cosine similarity of 0.75 or less proposes a cut, placed before the later of the
    // two segments.
    if (d >= kBoundaryDistance) candidates.push_back({points[i].position, d});
  }
  // Strongest first, since an accepted cut blocks weaker ones near it; equal distances go by
  // position so the result doesn't vary.
  std::ranges::sort(candidates, [](const Candidate& x, const Candidate& y) {
    return x.distance != y.distance ? x.distance > y.distance : x.position < y.position;
  });
  std::vector<std::size_t> boundaries = {0, segments.size()};
  for (const auto& candidate : candidates) {
    if (boundaries.size() >= kMaxBoundaries) break;
    const std::size_t s = candidate.position;
    const auto above = std::ranges::lower_bound(boundaries, s);
    if (above == boundaries.end() || *above == s) continue;
    // There is an element before above: the list begins with 0, and s isn't a boundary at this
    // point.
    const std::size_t a = *(above - 1);
    const std::size_t b = *above;
    // Both parts of the current chapter are measured. From 0 to 300000 ms a cut at 150000 passes;
    // a weaker one at 200000 is then 50000 from it and is refused.
    const std::uint64_t start = segments[s].start_ms;
    if (minus(start, segments[a].start_ms) > kShortestChapterMs &&
        minus(segments[b - 1].end_ms, start) > kShortestChapterMs)
      boundaries.insert(above, s);
  }
  return boundaries;
}

std::string excerpt_of(std::span<const vault::RawTranscriptSegment> segments) {
  std::string excerpt;
  for (const auto& segment : segments) {
    if (const auto& speaker = segment.speaker_name ? segment.speaker_name : segment.speaker)
      excerpt += *speaker + ": ";
    excerpt += base::unicode::trim(segment.text.value_or(""));
    excerpt += '\n';
  }
  return excerpt;
}

}  // namespace

std::optional<std::vector<ChapterSpan>> chapter_spans(std::span<const EmbeddingChunk> chunks,
                                                      std::span<const vault::RawTranscriptSegment> segments) {
  const auto points = turn_points(chunks, segments);
  // Without a usable turn vector there is nothing to compare, so no spans are given; with points
  // but no cut, the whole transcript is one span.
  if (points.empty()) return std::nullopt;
  const auto boundaries = boundaries_of(points, segments);
  std::vector<ChapterSpan> spans;
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    const auto& first = segments[boundaries[i - 1]];
    const auto& last = segments[boundaries[i] - 1];
    spans.push_back({first.id, last.id,
                     excerpt_of(segments.subspan(boundaries[i - 1], boundaries[i] - boundaries[i - 1])),
                     first.start_ms, last.end_ms});
  }
  return spans;
}

std::vector<std::string> chapter_excerpts(std::span<const ChapterSpan> spans) {
  std::vector<std::string> excerpts;
  excerpts.reserve(spans.size());
  for (const auto& span : spans) excerpts.push_back(span.excerpt);
  return excerpts;
}

std::vector<vault::Chapter> build_chapter_records(std::span<const ChapterSpan> spans,
                                                  std::span<const std::string> titles) {
  std::vector<vault::Chapter> chapters;
  // Spans without a title, or titles without a span, are dropped at the end.
  for (std::size_t i = 0; i < std::min(spans.size(), titles.size()); ++i) {
    const auto& span = spans[i];
    vault::Chapter chapter;
    chapter.id = vault::chapter_id_for(span.start_segment_id);
    chapter.title = titles[i];
    chapter.start_segment_id = span.start_segment_id;
    chapter.end_segment_id = span.end_segment_id;
    chapter.start_ms = span.start_ms;
    chapter.end_ms = span.end_ms;
    chapter.source = "generated";
    chapters.push_back(std::move(chapter));
  }
  return chapters;
}

}  // namespace kelvanto::app::pipeline
