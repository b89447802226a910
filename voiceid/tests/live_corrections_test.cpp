/*
 * Checks how a correction is placed on one of several participants by voice or by time, how scored
 * pairs are ordered, and which corrections are kept for enrolling. In the relocation cases the
 * voice similarity is set through at() and the time overlap through the sample ranges, so each can
 * be varied without the other.
 */
#include "kelvanto/voiceid/live_corrections.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvanto::voiceid {
namespace {

using Method = RelocationResult::Method;

// The fingerprint has unit length, so its cosine with kCentroid is c itself. c must lie between -1
// and 1, or the square root gives NaN.
Participant at(float c, std::vector<TimeRange> samples = {}) {
  Participant p;
  p.fingerprint = {c, std::sqrt(1.0F - c * c)};
  p.samples_ms = std::move(samples);
  return p;
}

const Voiceprint kCentroid{1.0F, 0.0F};

TEST(RelocateCorrection, VoiceFirstThenTimeOverlap) {
  // Exactly 0.5 counts as a voice candidate.
  const std::vector<Participant> half{at(0.5F)};
  EXPECT_EQ(relocate_correction(kCentroid, {}, half, nullptr, {}).method, Method::voice);
  Participant below;
  // Just under 0.5 the voice no longer counts and time decides: 500 ms of a 1000 ms range are
  // shared, hence the expected score of 0.5.
  below.fingerprint = {0.4999F, std::sqrt(1.0F - 0.4999F * 0.4999F)};
  below.samples_ms = {{0, 1000}};
  const std::vector<TimeRange> spans{{500, 1500}};
  const auto by_time = relocate_correction(kCentroid, spans, std::vector{below}, nullptr, {});
  EXPECT_EQ(by_time, (RelocationResult{0, 0.5F, Method::overlap}));

  // Equal similarity: the one overlapping in time wins by the bonus; without overlap the first.
  const std::vector<Participant> tie{at(0.8F), at(0.8F, {{1000, 1200}})};
  EXPECT_EQ(relocate_correction(kCentroid, spans, tie, nullptr, {}).participant, 1U);
  EXPECT_EQ(relocate_correction(kCentroid, {}, tie, nullptr, {}).participant, 0U);
  // The true flag takes index 1 out of the running, so index 0 wins although it has no overlap.
  EXPECT_EQ(relocate_correction(kCentroid, spans, tie, nullptr, {false, true}).participant, 0U);

  // No centroid: only time; zero-length spans: only voice; neither: nothing.
  EXPECT_EQ(relocate_correction({}, spans, tie, nullptr, {}).method, Method::overlap);
  EXPECT_EQ(relocate_correction({}, std::vector<TimeRange>{{5, 5}}, tie, nullptr, {}).method, Method::none);
  EXPECT_EQ(relocate_correction(Voiceprint{0.0F, 1.0F}, {}, std::vector{at(1.0F)}, nullptr, {}).method,
            Method::none);
}

TEST(SortSlotScores, VoicePairsBeforeOverlapPairsThenByScore) {
  // Voice at 0.55 must come before overlap at 0.9. Indexes 2 and 3 tie at 0.7 and keep their input
  // order, while 0.0 goes ahead of -0.0, which a plain greater-than would treat as equal.
  std::vector<std::pair<std::size_t, RelocationResult>> pairs{
      {0, {0, 0.9F, Method::overlap}}, {1, {1, 0.55F, Method::voice}},   {2, {2, 0.7F, Method::voice}},
      {3, {3, 0.7F, Method::voice}},   {4, {4, -0.0F, Method::overlap}}, {5, {5, 0.0F, Method::overlap}}};
  sort_slot_scores(pairs);
  std::vector<std::size_t> order;
  for (const auto& [index, result] : pairs) order.push_back(index);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 3, 1, 0, 5, 4}));
}

TEST(SelectEnrollCorrections, NeedsAPersonAndAUsableSample) {
  auto correction = [](std::optional<std::int64_t> person, Voiceprint centroid, std::uint64_t ms) {
    return LiveCorrection{0, {}, {}, person, "x", EnrollSample{std::move(centroid), ms}};
  };
  // A sample of 1 to 20'000 ms is accepted, while 0 and 20'001 fall outside. An empty centroid, a
  // missing person and a missing sample each rule a correction out too.
  const std::vector<LiveCorrection> corrections{correction(1, {1.0F}, 20'000),
                                                correction(2, {1.0F}, 20'001),
                                                correction(3, {1.0F}, 0),
                                                correction(4, {}, 100),
                                                correction(std::nullopt, {1.0F}, 100),
                                                correction(6, {1.0F}, 1),
                                                LiveCorrection{0, {}, {}, 7, "x", std::nullopt}};
  const auto selected = select_enroll_corrections(corrections);
  ASSERT_EQ(selected.size(), 2U);
  EXPECT_EQ(selected[0].first, 1);
  EXPECT_EQ(selected[1].first, 6);
}

}  // namespace
}  // namespace kelvanto::voiceid
