// Where chapters are cut: the turn embeddings' topic changes, the two-minute rule and the cap.
#include "kelvanto/app/pipeline/chapter_spans.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvanto::app::pipeline {
namespace {

using Segments = std::vector<vault::RawTranscriptSegment>;

// One segment per minute (each a minute long) unless starts are given.
Segments minutes(std::size_t n, std::uint64_t step_ms = 60'000) {
  Segments segments;
  for (std::size_t i = 0; i < n; ++i) {
    segments.push_back({"seg-" + std::to_string(i), i * step_ms, (i + 1) * step_ms, "t" + std::to_string(i),
                        std::nullopt, std::nullopt});
  }
  return segments;
}

EmbeddingChunk turn(std::size_t segment, std::vector<float> vector) {
  return {std::nullopt, "seg-" + std::to_string(segment), std::move(vector)};
}

// Boundaries as the start positions of the chapters after the first.
std::vector<std::string> cuts(const std::vector<EmbeddingChunk>& chunks, const Segments& segments) {
  const auto spans = chapter_spans(chunks, segments);
  std::vector<std::string> out;
  if (!spans) return {"none"};
  for (std::size_t i = 1; i < spans->size(); ++i) out.push_back((*spans)[i].start_segment_id);
  return out;
}

TEST(ChapterSpans, CutsAtStrongTopicChangesTwoMinutesApart) {
  const auto segments = minutes(10);
  const std::vector<float> a = {1, 0};
  const std::vector<float> b = {0, 1};
  const std::vector<float> c = {-1, 0};
  // Changes after 3 (a→b, 1.0), after 4 (b→c, 1.0, too close to 3) and after 7 (c→a, 2.0).
  const std::vector<EmbeddingChunk> chunks = {turn(0, a), turn(3, b), turn(4, c), turn(7, a), turn(9, a)};
  EXPECT_EQ(cuts(chunks, segments), (std::vector<std::string>{"seg-3", "seg-7"}));

  const auto spans = chapter_spans(chunks, segments);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 3U);
  EXPECT_EQ((*spans)[0], (ChapterSpan{"seg-0", "seg-2", "t0\nt1\nt2\n", 0, 180'000}));
  EXPECT_EQ((*spans)[2].start_ms, 420'000U);
  EXPECT_EQ((*spans)[2].end_ms, 600'000U);
}

TEST(ChapterSpans, TheTwoMinuteEdge) {
  for (const auto& [start, cut] : {std::pair{120'000ULL, true}, std::pair{119'999ULL, false}}) {
    Segments segments = minutes(3, 0);
    segments[0] = {"seg-0", 0, 1000, "a", std::nullopt, std::nullopt};
    segments[1] = {"seg-1", start, start + 1000, "b", std::nullopt, std::nullopt};
    segments[2] = {"seg-2", start + 1000, start + 500'000, "c", std::nullopt, std::nullopt};
    const auto found = cuts({turn(0, {1, 0}), turn(1, {0, 1})}, segments);
    EXPECT_EQ(found, cut ? std::vector<std::string>{"seg-1"} : std::vector<std::string>{}) << start;
  }
}

TEST(ChapterSpans, ChunksThatDoNotCount) {
  const auto segments = minutes(10);
  const float nan = std::nanf("");
  // Each row: the chunks, then the expected cuts.
  const std::vector<std::pair<std::vector<EmbeddingChunk>, std::vector<std::string>>> rows = {
      // Not a turn, unknown segment, empty, non-finite or all zero: only the turn at 0 remains.
      {{turn(0, {1, 0}),
        {"summary", "seg-5", {0, 1}},
        {std::nullopt, "seg-99", {0, 1}},
        {"turn", std::nullopt, {0, 1}},
        turn(5, {}),
        turn(6, {nan, 1}),
        turn(7, {0, 0})},
       {}},
      // Two chunks of one segment: the first (lower chunk_ord) is its point.
      {{turn(0, {1, 0}), turn(5, {1, 0}), turn(5, {0, 1})}, {}},
      // A chunk of another length is dropped.
      {{turn(0, {1, 0}), turn(5, {0, 1, 0})}, {}},
      // Identical neighbours never cut; an explicit "turn" section counts like NULL.
      {{turn(0, {1, 1}), {"turn", "seg-5", {1, 1}}}, {}},
      {{turn(0, {1, 1}), {"turn", "seg-5", {-1, -1}}}, {"seg-5"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(cuts(rows[i].first, segments), rows[i].second) << i;
  EXPECT_EQ(cuts({{"summary", "seg-1", {1}}}, segments), std::vector<std::string>{"none"});
  EXPECT_EQ(cuts({turn(0, {1})}, {}), std::vector<std::string>{"none"});
}

TEST(ChapterSpans, AtMostTwelveChaptersStrongestChangesFirst) {
  const auto segments = minutes(45);
  std::vector<EmbeddingChunk> chunks;
  // A full reversal every 3 minutes (distance 2), except around segment 21, which is a weaker
  // change (distance 1) on both sides: twelve strong cuts compete for eleven places.
  for (std::size_t i = 0; i < 45; i += 3) {
    const float sign = (i / 3) % 2 == 0 ? 1.0F : -1.0F;
    chunks.push_back(turn(i, i == 21 ? std::vector<float>{0, 1} : std::vector<float>{sign, 0}));
  }
  EXPECT_EQ(cuts(chunks, segments),
            (std::vector<std::string>{"seg-3", "seg-6", "seg-9", "seg-12", "seg-15", "seg-18", "seg-27",
                                      "seg-30", "seg-33", "seg-36", "seg-39"}));
}

TEST(ChapterSpans, ExcerptsAndRecords) {
  Segments segments = {{"seg-3", 0, 1000, "  hi  ", "S1", "Ana"},
                       {"seg-4", 1000, 2000, "yo", "S2", std::nullopt},
                       {"seg-5", 2000, 3000, std::nullopt, std::nullopt, std::nullopt}};
  const auto spans = chapter_spans(std::vector<EmbeddingChunk>{{std::nullopt, "seg-3", {1}}}, segments);
  ASSERT_TRUE(spans);
  EXPECT_EQ(chapter_excerpts(*spans), std::vector<std::string>{"Ana: hi\nS2: yo\n\n"});

  const std::vector<std::string> titles = {"Intro", "Unused"};
  const auto records = build_chapter_records(*spans, titles);
  ASSERT_EQ(records.size(), 1U);
  vault::Chapter expected;
  expected.id = "chapter-seg-3";
  expected.title = "Intro";
  expected.start_segment_id = "seg-3";
  expected.end_segment_id = "seg-5";
  expected.start_ms = 0;
  expected.end_ms = 3000;
  expected.source = "generated";
  EXPECT_EQ(records[0], expected);
  EXPECT_TRUE(build_chapter_records(*spans, {}).empty());
}

}  // namespace
}  // namespace kelvanto::app::pipeline
