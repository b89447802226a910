/*
 * Checks the turn helpers on lanes, turns and embeddings small enough to work out the expected
 * values by hand. The lane builders turn millisecond lengths into 16 kHz samples, so expected
 * spans can be read straight off the piece lengths. The tests share no state and can run in any
 * order.
 */
#include "kelvanto/diarize/turn_helpers.hpp"

#include <gtest/gtest.h>

#include "tones.hpp"

namespace kelvanto::diarize {
namespace {

// 16 samples make one millisecond at 16 kHz, the rate tone_sequence uses, so silent and loud
// pieces line up.
std::vector<float> silence_ms(std::size_t ms) {
  return std::vector<float>(ms * 16, 0.0f);
}

std::vector<float> lane(const std::vector<std::pair<bool, std::size_t>>& pieces) {
  std::vector<float> out;
  for (const auto& [loud, ms] : pieces) {
    auto part = loud ? testing::tone_sequence({{440, ms / 1000.0}}) : silence_ms(ms);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The lengths are whole 30 ms frames: a gap of 10 frames merges and one of 11 splits, while 6
// frames of speech are dropped and 8 are kept.
TEST(SpeechSpans, OpenCloseMergeAndMinimum) {
  const SpeechSpanConfig config;
  EXPECT_TRUE(detect_speech_spans(silence_ms(1000), config).empty());
  // 300 ms apart merge, 330 ms apart do not (frames are 30 ms).
  EXPECT_EQ(detect_speech_spans(lane({{true, 600}, {false, 300}, {true, 600}}), config),
            (std::vector<Span>{{0, 1500}}));
  // The second span starts at 600 + 330 = 930 and ends 600 ms later.
  EXPECT_EQ(detect_speech_spans(lane({{true, 600}, {false, 330}, {true, 600}}), config),
            (std::vector<Span>{{0, 600}, {930, 1530}}));
  // Too short, and one that runs to the lane's end.
  EXPECT_EQ(detect_speech_spans(lane({{true, 180}, {false, 600}, {true, 240}}), config),
            (std::vector<Span>{{780, 1020}}));
}

TEST(EchoSpans, BleedIsDroppedAndIndependentSpeechKept) {
  const auto system = lane({{true, 1000}});
  std::vector<float> bleed = system;
  for (float& x : bleed) x *= 0.3f;
  const auto other = testing::tone_sequence({{1000, 1.0}});
  const std::vector<Span> spans{{0, 1000}};
  EXPECT_TRUE(drop_echo_spans(spans, bleed, system).empty());
  EXPECT_EQ(drop_echo_spans(spans, other, silence_ms(1000)), spans);
  // This span starts after both one-second lanes have ended, and it must be kept.
  EXPECT_EQ(drop_echo_spans(std::vector<Span>{{2000, 3000}}, other, system).size(), 1u);
}

TEST(SegmentLabels, OwnerWinsTiesClustersByOverlap) {
  const std::vector<Span> owner{{0, 500}};
  const std::vector<SpeakerTurn> clusters{{500, 1000, 2}, {500, 1001, 0}};
  const auto turns = merge_turn_lists(owner, clusters);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].speaker, TurnSpeaker::Owner());
  // In order: owner and both clusters tie at 500 ms, so the owner wins; cluster 0 leads with 501
  // ms; an empty segment and one without overlap get no label; clusters 0 and 2 tie at 500 ms, so
  // index 0 gives "Speaker 1".
  const std::vector<Span> segments{{0, 1000}, {0, 1001}, {700, 700}, {2000, 3000}, {500, 1000}};
  EXPECT_EQ(
      label_segments_by_turns(turns, segments),
      (std::vector<std::optional<std::string>>{"You", "Speaker 1", std::nullopt, std::nullopt, "Speaker 1"}));
  // Equal cluster overlaps: the smaller index.
  const auto tie = merge_turn_lists({}, std::vector<SpeakerTurn>{{0, 100, 3}, {0, 100, 1}});
  EXPECT_EQ(label_segments_by_turns(tie, std::vector<Span>{{0, 100}}),
            (std::vector<std::optional<std::string>>{"Speaker 2"}));
}

TEST(ClusterFilters, OnlyOnEvidence) {
  // Cluster 4 appears twice but is reported once, and cluster 9 has three dimensions, so it cannot
  // match a two-dimensional vector.
  const std::vector<ClusterProfile> profiles{{4, {1, 0}}, {1, {0.8f, 0.6f}}, {4, {1, 0.01f}}, {9, {1, 0, 0}}};
  EXPECT_EQ(owner_lane_clusters(profiles, std::vector<float>{1, 0}, 0.6f), (std::set<std::uint32_t>{1, 4}));
  EXPECT_TRUE(owner_lane_clusters(profiles, std::vector<float>{}, 0.6f).empty());
  // The third item has a cosine of about 0.81 with cluster 1 but only 0.3 with {1, 0}, so both
  // flag calls pick it. A missing embedding or one of another dimension is not flagged.
  const std::vector<OptionalEmbedding> items{std::vector<float>{1, 0}, std::nullopt,
                                             std::vector<float>{0.3f, 0.95f}, std::vector<float>{1, 0, 0, 0}};
  EXPECT_EQ(flag_clusters_matching_profiles(items, profiles, 0.6f),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(flag_clusters_unlike_profile(items, std::vector<float>{1, 0}, 0.35f),
            (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(flag_clusters_unlike_profile(items, std::nullopt, 0.35f), (std::vector<bool>(4, false)));
}

}  // namespace
}  // namespace kelvanto::diarize
