/*
 * Checks the cosine scores between voiceprints, plain and centred on a cohort, along with the
 * built-in cohort data and the batched ways of computing the same scores. The plain functions are
 * first tested on small vectors with known answers and then serve as the reference for the batched
 * ones. Random voiceprints come from generators with fixed seeds, so a failure can be repeated.
 */
#include "kelvanto/voiceid/scoring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/matcher.hpp"

namespace kelvanto::voiceid {
namespace {

const Cohort& cohort() {
  // Loaded on the first call and shared by the tests after that. The logging test calls
  // load_cohort itself, so its message count doesn't depend on whether this has already run.
  static const Cohort loaded = *load_cohort();
  return loaded;
}

Voiceprint random_voiceprint(std::mt19937& rng, std::size_t dim = 256) {
  std::normal_distribution<float> normal;
  Voiceprint v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// A unit vector at the given cosine from (1, 0).
Voiceprint at_cosine(float c) {
  return {c, std::sqrt(1.0F - c * c)};
}

TEST(Scoring, CentringAndCosines) {
  const Voiceprint mean{1.0F, 2.0F, 3.0F};
  // Centring the mean leaves a zero vector, which must stay zero instead of being divided by its
  // length of 0.
  EXPECT_EQ(centered_unit_vector(mean, mean), (Voiceprint{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(centered_unit_vector({}, mean), Voiceprint{});
  // (4, 6, 3) minus the mean is (3, 4, 0), whose length is 5, giving (0.6, 0.8, 0).
  EXPECT_EQ(centered_unit_vector(Voiceprint{4.0F, 6.0F, 3.0F}, mean), (Voiceprint{0.6F, 0.8F, 0.0F}));
  const Voiceprint a{2.0F, 0.0F, 5.0F};
  EXPECT_EQ(centered_cosine(mean, a, a), 1.0F);
  // No score exists for vectors of different lengths, nor for one that equals the mean, since it
  // has no direction left.
  EXPECT_EQ(centered_cosine(mean, a, Voiceprint{1.0F, 2.0F}), std::nullopt);
  EXPECT_EQ(centered_cosine(mean, mean, a), std::nullopt);
  EXPECT_EQ(try_centered_unit(Voiceprint{1.0F}, mean), std::nullopt);
}

TEST(Scoring, RawScoreAveragesTheBestExemplars) {
  // The best one is 0.9, the best two average (0.9 + 0.7) / 2 = 0.8, and asking for five uses the
  // three there are: 2.1 / 3 = 0.7.
  const std::vector<Voiceprint> exemplars{at_cosine(0.9F), at_cosine(0.5F), at_cosine(0.7F)};
  const Voiceprint q{1.0F, 0.0F};
  EXPECT_NEAR(*raw_speaker_score(q, exemplars, 1), 0.9F, 1e-6);
  EXPECT_NEAR(*raw_speaker_score(q, exemplars, 2), 0.8F, 1e-6);
  EXPECT_NEAR(*raw_speaker_score(q, exemplars, 5), 0.7F, 1e-6);
  EXPECT_EQ(raw_speaker_score(q, std::vector<Voiceprint>{{1.0F, 0.0F, 0.0F}}, 1), std::nullopt);
  EXPECT_EQ(raw_speaker_score(Voiceprint{0.0F, 0.0F}, exemplars, 1), std::nullopt);
  EXPECT_EQ(raw_speaker_score(q, {}, 1), std::nullopt);
  const Voiceprint nan{std::nanf(""), 0.0F};
  EXPECT_EQ(raw_speaker_score(nan, exemplars, 1), std::nullopt);
}

TEST(Scoring, CohortScoreNeedsTheCohortsLength) {
  std::mt19937 rng(1);
  // Query and exemplar agree on 255 values, but the cohort has 256, so they can't be centred on
  // its mean.
  const std::vector<Voiceprint> short_exemplars{random_voiceprint(rng, 255)};
  EXPECT_EQ(speaker_score(random_voiceprint(rng, 255), short_exemplars, 1, &cohort()), std::nullopt);
  const auto q = random_voiceprint(rng);
  // The exemplar of 255 values is skipped instead of spoiling the score. With a cohort the result
  // is the plain score of the centred vectors, and without one that of the vectors as given.
  const std::vector<Voiceprint> exemplars{random_voiceprint(rng), random_voiceprint(rng, 255)};
  const auto centred = centered_unit_vector(q, cohort().mean);
  const std::vector<Voiceprint> centred_exemplars{centered_unit_vector(exemplars[0], cohort().mean)};
  EXPECT_EQ(speaker_score(q, exemplars, 3, &cohort()), raw_speaker_score(centred, centred_exemplars, 3));
  EXPECT_EQ(speaker_score(q, exemplars, 3, nullptr), raw_speaker_score(q, exemplars, 3));
}

TEST(Scoring, CohortStatsUseTheTop300WithPopulationDeviation) {
  const Voiceprint q{1.0F, 0.0F};
  // The zero row and the row of one value can't be scored, which leaves a single score and so no
  // deviation.
  EXPECT_EQ(cohort_score_stats(q, std::vector<Voiceprint>{at_cosine(0.5F), {0.0F, 0.0F}, {1.0F}}),
            std::nullopt);
  std::vector<Voiceprint> rows;
  // The 200 rows at -0.5 must fall outside the top 300. What remains is one score of 0.9 and 299
  // of 0.8: the mean is about 0.8003 and the deviation, dividing by 300 and not 299, about 0.0058.
  for (int i = 0; i < 500; ++i) rows.push_back(at_cosine(i < 300 ? 0.8F : -0.5F));
  rows[0] = at_cosine(0.9F);
  const auto stats = cohort_score_stats(q, rows);
  ASSERT_TRUE(stats.has_value());
  EXPECT_NEAR(stats->first, (0.9F + 299 * 0.8F) / 300, 1e-5);
  EXPECT_NEAR(stats->second, std::sqrt(299.0F) / 300 * 0.1F, 1e-5);
  // All equal: no deviation, no result.
  EXPECT_EQ(cohort_score_stats(q, std::vector<Voiceprint>(10, at_cosine(0.5F))), std::nullopt);
}

TEST(Cohort, BuiltInDataHasTheDocumentedShape) {
  const auto data = builtin_cohort_data();
  // 2000 rows of 256 floats at 4 bytes each make 2,048,000 bytes, or 512,000 values.
  ASSERT_EQ(data.size(), 2'048'000U);
  std::vector<float> values(512'000);
  // Copied instead of cast, since a byte array need not be aligned for float.
  std::memcpy(values.data(), data.data(), data.size());
  const std::vector<float> first(values.begin(), values.begin() + 5);
  EXPECT_EQ(first, (std::vector<float>{-0.299560546875F, -0.1513671875F, -0.10174560546875F, 0.370849609375F,
                                       0.42041015625F}));
  float shortest = 1e9F;
  float longest = 0.0F;
  double total = 0.0;
  for (std::size_t r = 0; r < 2000; ++r) {
    const float length = norm(std::span(values).subspan(r * 256, 256));
    shortest = std::min(shortest, length);
    longest = std::max(longest, length);
    total += length;
  }
  // Each value must survive a trip through a 16-bit float unchanged, so the data holds no more
  // than half precision.
  for (const float v : values) ASSERT_EQ(static_cast<float>(static_cast<_Float16>(v)), v);
  EXPECT_NEAR(shortest, 2.46, 0.05);
  EXPECT_NEAR(longest, 6.82, 0.05);
  EXPECT_NEAR(total / 2000, 4.45, 0.1);
  EXPECT_NEAR(norm(cohort().mean), 3.32, 0.1);
  EXPECT_EQ(cohort().rows.size(), 2000U);
  // The raw rows differ in length, as measured above, but the loaded ones have been brought to
  // length 1.
  for (const auto& row : cohort().rows) ASSERT_NEAR(norm(row), 1.0F, 1e-5);
}

TEST(Cohort, LoadingLogsOnceEitherWay) {
  base::log::Capture log;
  EXPECT_TRUE(load_cohort().has_value());
  // Cutting 4 bytes removes one float, so the last row is incomplete. This load and the empty one
  // each add a warning, hence the count of 2 below.
  const std::vector<unsigned char> truncated(builtin_cohort_data().begin(), builtin_cohort_data().end() - 4);
  EXPECT_FALSE(load_cohort(truncated).has_value());
  EXPECT_FALSE(load_cohort({}).has_value());
  EXPECT_EQ(log.count(base::log::Level::info, "kelvanto_lib",
                      "voice-id score calibration: cohort loaded (2000 embeddings)"),
            1U);
  EXPECT_EQ(
      log.count(
          base::log::Level::warn, "kelvanto_lib",
          "voice-id score calibration: bundled cohort.bin failed to parse; identity decisions fall back "
          "to raw cosine"),
      2U);
}

// The batched paths must give exactly the scores of the plain definitions.
TEST(Cohort, BatchedScoresEqualThePlainOnesBitForBit) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    const auto q = centered_unit_vector(random_voiceprint(rng), cohort().mean);
    const auto plain = cohort_score_stats(q, cohort().rows);
    const auto fast = cohort_score_stats_fast(q, cohort());
    ASSERT_TRUE(plain && fast);
    // Comparing bits is stricter than comparing floats, for which 0.0 and -0.0 are equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(plain->first), std::bit_cast<std::uint32_t>(fast->first));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(plain->second), std::bit_cast<std::uint32_t>(fast->second));
  }
  std::vector<GalleryVoice> voices;
  for (int v = 0; v < 37; ++v) {
    GalleryVoice voice{v + 1, "v", false, {}};
    // This gives 0 to 3 usable exemplars per voice, and each fifth voice gets one of the wrong
    // length as well. Voice 0 thus has nothing but a short exemplar, and voice 4 has none at all.
    for (int e = 0; e < v % 4; ++e) voice.exemplars.push_back(random_voiceprint(rng));
    if (v % 5 == 0) voice.exemplars.push_back(random_voiceprint(rng, 100));
    voices.push_back(voice);
  }
  // The cast gives both list elements the same type, which the loop needs to deduce the list.
  for (const Cohort* c : {&cohort(), static_cast<const Cohort*>(nullptr)}) {
    const PreparedGallery prepared(voices, c);
    for (int i = 0; i < 3; ++i) {
      const auto q = random_voiceprint(rng);
      const auto scores = prepared.scores(q, 3);
      for (std::size_t v = 0; v < voices.size(); ++v) {
        const auto expected = speaker_score(q, voices[v].exemplars, 3, c);
        ASSERT_EQ(scores[v].has_value(), expected.has_value());
        if (expected) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(*scores[v]), std::bit_cast<std::uint32_t>(*expected));
        }
      }
    }
    // A query of 100 values fits the one exemplar of voice 0, so the odd length is also compared
    // with the plain score.
    const auto odd = random_voiceprint(rng, 100);
    EXPECT_EQ(prepared.scores(odd, 3)[0], speaker_score(odd, voices[0].exemplars, 3, c));
  }
}

}  // namespace
}  // namespace kelvanto::voiceid
