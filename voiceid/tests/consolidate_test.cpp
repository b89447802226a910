/*
 * Tests which gallery voices are proposed for merging as one person. The first test uses small
 * vectors with known cosines to fix the threshold, the choice of the voice to keep and the effect
 * of dismissals. The second makes random voices around the cohort mean and compares the search
 * with a direct calculation over each pair.
 */
#include "kelvanto/voiceid/consolidate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

// Cosines with (1, 0, 0, 0, 0) that are exact in float: 9/12 = 0.75, and just below it.
const Voiceprint kX{1.0F, 0.0F, 0.0F, 0.0F, 0.0F};
// The squares add up to 81 + 49 + 9 + 4 + 1 = 144, so the length is exactly 12. Raising the last
// component to 1.01 makes the next vector slightly longer and its cosine slightly smaller.
const Voiceprint k075{9.0F, 7.0F, 3.0F, 2.0F, 1.0F};
const Voiceprint kBelow{9.0F, 7.0F, 3.0F, 2.0F, 1.01F};

TEST(FindConsolidations, WithoutCohortUsesPlainCosines) {
  const GalleryVoice seven{7, "Seven", false, {kX, kX, kX}};
  const GalleryVoice four{4, "Four", false, {k075, k075, k075, k075, k075}};
  // The cosine equals the threshold, so a proposal here shows that the limit itself counts as a
  // match. Four has five exemplars against three and becomes the primary, although it is listed
  // second and Seven comes first in the input.
  const auto proposals = find_consolidations(std::vector{seven, four}, nullptr, 0.75F);
  ASSERT_EQ(proposals.size(), 1U);
  EXPECT_EQ(proposals[0].primary, 4);
  EXPECT_EQ(proposals[0].speaker_ids, (std::vector<std::int64_t>{4, 7}));
  EXPECT_EQ(proposals[0].display_names, (std::vector<std::string>{"Four", "Seven"}));
  EXPECT_EQ(proposals[0].similarity, 0.75F);
  // Both voices have one exemplar, so the lower id, 3, decides.
  const std::vector<GalleryVoice> even{{8, "A", false, {kX}}, {3, "B", false, {kX}}};
  EXPECT_EQ(find_consolidations(even, nullptr, 0.75F)[0].primary, 3);
  EXPECT_TRUE(
      find_consolidations(std::vector{seven, GalleryVoice{9, "Nine", false, {kBelow}}}, nullptr, 0.75F)
          .empty());

  // The owner's voice and a voice without exemplars are never proposed.
  const std::vector<GalleryVoice> voices{seven, GalleryVoice{1, "Me", true, {kX}},
                                         GalleryVoice{2, "Empty", false, {}},
                                         GalleryVoice{3, "Other", false, {kX}}};
  const auto all = find_consolidations(voices, nullptr, 0.75F);
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].speaker_ids, (std::vector<std::int64_t>{7, 3}));  // the voice with more exemplars is kept
  // The dismissal is given as {3, 7} and the proposal holds {7, 3}: the order of the ids must not
  // matter.
  EXPECT_TRUE(drop_dismissed_proposals(all, {{3, 7}}).empty());
  EXPECT_EQ(drop_dismissed_proposals(all, {}).size(), 1U);
  // Sharing only voice 7 with a dismissed pair is not enough to drop a proposal.
  EXPECT_EQ(drop_dismissed_proposals(all, {{7, 9}}).size(), 1U);
}

// The memoised search gives what the plain definition gives: pair scores from per-exemplar
// cohort statistics, shown with the centred-cosine similarity.
TEST(FindConsolidations, WithCohortMatchesThePlainDefinition) {
  const Cohort cohort = *load_cohort();
  // A fixed seed, so a failure can be repeated with the same voices.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  auto noisy = [&](const Voiceprint& base, float noise) {
    Voiceprint v = base;
    for (float& x : v) x += noise * normal(rng);
    return v;
  };
  std::vector<GalleryVoice> voices;
  // The voices get 1, 2, 3, 1, 2 and 3 exemplars, which gives pairs of equal and unequal size, and
  // the last one is the owner's.
  for (int v = 0; v < 6; ++v) {
    // Speakers lie 0.3 around the cohort mean and exemplars only 0.05 around their speaker, so
    // exemplars of one voice stay much closer together than different voices do.
    const Voiceprint speaker = noisy(cohort.mean, 0.3F);
    GalleryVoice voice{v + 1, "V" + std::to_string(v), v == 5, {}};
    for (int e = 0; e < 1 + v % 3; ++e) voice.exemplars.push_back(noisy(speaker, 0.05F));
    voices.push_back(voice);
  }
  // Voices 1 and 2 now hold the same single exemplar, which is meant to give at least one pair
  // above the threshold.
  voices[1].exemplars = voices[0].exemplars;  // one person twice
  const auto proposals = find_consolidations(voices, &cohort, 5.0F);

  std::vector<ConsolidationProposal> expected;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    for (std::size_t j = i + 1; j < voices.size(); ++j) {
      if (voices[i].is_self || voices[j].is_self) continue;
      std::vector<float> scores;
      for (const auto& x : voices[i].exemplars) {
        for (const auto& y : voices[j].exemplars) {
          const auto cx = centered_unit_vector(x, cohort.mean);
          const auto cy = centered_unit_vector(y, cohort.mean);
          const auto r = cosine(cx, cy);
          const auto sx = cohort_score_stats(cx, cohort.rows);
          const auto sy = cohort_score_stats(cy, cohort.rows);
          // The cosine is measured against each side's own cohort statistics and the two results
          // are averaged. With r = 0.9 and statistics (0.1, 0.1) and (0.3, 0.2), the sides give 8
          // and 3 and the score is 5.5.
          if (r && sx && sy)
            scores.push_back(((*r - sx->first) / sx->second + (*r - sy->first) / sy->second) * 0.5F);
        }
      }
      if (scores.empty() || mean_of_best(scores, 3) < 5.0F) continue;
      // The calibrated score above only decides whether a pair is proposed; the similarity to be
      // shown is calculated separately.
      const auto similarity = voice_pair_similarity(voices[i].exemplars, voices[j].exemplars, &cohort);
      ASSERT_TRUE(similarity.has_value());
      // The same rule as in the first test: more exemplars win, then the lower id.
      const bool i_kept = voices[i].exemplars.size() != voices[j].exemplars.size()
                              ? voices[i].exemplars.size() > voices[j].exemplars.size()
                              : voices[i].id < voices[j].id;
      const auto& kept = i_kept ? voices[i] : voices[j];
      const auto& other = i_kept ? voices[j] : voices[i];
      expected.push_back(
          {{kept.id, other.id}, {kept.display_name, other.display_name}, kept.id, *similarity});
    }
  }
  // Without this, two empty lists would agree and the test would prove nothing.
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(proposals.size(), expected.size());
  for (const auto& p : expected) {
    // The expected list follows the order of the voices and the proposals follow similarity, so
    // they are matched by ids. The ids are compared in order, which also checks that the kept
    // voice comes first.
    const auto found = std::find_if(proposals.begin(), proposals.end(),
                                    [&](const auto& q) { return q.speaker_ids == p.speaker_ids; });
    ASSERT_NE(found, proposals.end());
    // Compares the bits, so even a difference in the last place of the float fails.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(found->similarity), std::bit_cast<std::uint32_t>(p.similarity));
    EXPECT_LE(found->similarity, 1.0F);  // the centred cosine, not the calibrated score
  }
  for (std::size_t i = 1; i < proposals.size(); ++i)
    EXPECT_GE(proposals[i - 1].similarity, proposals[i].similarity);
}

}  // namespace
}  // namespace kelvanto::voiceid
