#include "kelvanto/diarize/live_segment.hpp"

#include <gtest/gtest.h>

namespace kelvanto::diarize {
namespace {

TEST(LiveSegment, BandLabels) {
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "A"},   {25, "Z"},  {26, "AA"},  {27, "AB"},
                                                         {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [speaker, label] : cases) EXPECT_EQ(band_label(speaker), label) << speaker;
}

TEST(LiveSegment, TouchingBandsMergeAGapKeepsThemApart) {
  const std::vector<LiveBand> history{{0, 1000, 0}, {1000, 2000, 0}, {2001, 3000, 0}, {2500, 2600, 1}};
  EXPECT_EQ(merge_band_history(history),
            (std::vector<LiveBand>{{0, 2000, 0}, {2001, 3000, 0}, {2500, 2600, 1}}));
}

TEST(LiveSegment, EmbeddingsPoolIntoTheSpeakerTheyOverlapMost) {
  const DiarizationResult turns{{0, 3000, 0}, {3000, 6000, 1}, {6000, 6000, 2}};
  const std::vector<SpeakerEmbedding> embeddings{{{1, 0}, 0, 4000, 1},
                                                 {{3, 0}, 0, 2000, 1},
                                                 {{0, 1}, 3500, 6000, 1},
                                                 {{9, 9}, 7000, 8000, 1},
                                                 {{}, 0, 6000, 1}};
  const auto speakers = window_speakers(turns, embeddings, 8000);
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8000, 11000}}));
  EXPECT_EQ(speakers[0].centroid, (std::vector<float>{2, 0}));
  EXPECT_EQ(speakers[1].centroid, (std::vector<float>{0, 1}));
}

}  // namespace
}  // namespace kelvanto::diarize
