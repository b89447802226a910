/*
 * Checks that a speaker embedder can be created from a model file and tells sounds apart, how
 * creation fails, and how an environment variable swaps in a test embedder. The first test needs
 * the tiny model under KELVANTO_TINY_MODELS_DIR, while the others use paths that can't be opened.
 */
#include "kelvanto/voiceid/speaker_extractor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <numbers>

#include "kelvanto/voiceid/scoring.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::voiceid {
namespace {

const std::filesystem::path kModel = std::filesystem::path(KELVANTO_TINY_MODELS_DIR) / "embedding.onnx";

// A sine wave at 16,000 samples per second, so the 32,000 samples used below last 2 s.
std::vector<float> tone(double hz, std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * i / 16000));
  return samples;
}

TEST(SpeakerExtractor, RealExtractorOnTheTinyModel) {
  auto extractor = SpeakerExtractor::create(kModel);
  ASSERT_TRUE(extractor.has_value()) << extractor.error().message();
  EXPECT_EQ((*extractor)->dim(), 256);
  const auto low = (*extractor)->embed(tone(220, 32000));
  const auto high = (*extractor)->embed(tone(1760, 32000));
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->size(), 256U);
  // An embedder that ignored its input would give 1.0 here, so this shows that the pitch changes
  // the voiceprint.
  EXPECT_LT(*cosine(*low, *high), 0.9F);
  const auto empty = (*extractor)->embed({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "voiceid: compute embedding: Embedding extractor is not ready");

  // Through the cache the same audio reaches the model once and gives the same voiceprint.
  const CachingEmbedder cache(*extractor);
  EXPECT_EQ(cache.embed(tone(220, 32000)), low);
}

TEST(SpeakerExtractor, CreationFailures) {
  const auto missing = SpeakerExtractor::create("/nonexistent/embedding.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("voiceid: init sherpa embedding extractor: "))
      << missing.error().message();
  // The byte 0xff never occurs in UTF-8, and the path is refused with its own message instead of
  // the model's.
  const auto bad_path = SpeakerExtractor::create(std::filesystem::path("/tmp/\xff.onnx"));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "voiceid: non-utf8 embedding model path");
}

TEST(SpeakerExtractor, TheTestVariableSelectsTheFake) {
  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  const auto fake = open_speaker_embedder("/nonexistent/embedding.onnx");
  // The variable applies to the whole process, so it is removed before any assertion can end the
  // test. The last check then shows that the same path fails without it.
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  ASSERT_TRUE(fake.has_value());
  EXPECT_NE(dynamic_cast<const SpectralTestEmbedder*>(fake->get()), nullptr);
  EXPECT_FALSE(open_speaker_embedder("/nonexistent/embedding.onnx").has_value());
}

}  // namespace
}  // namespace kelvanto::voiceid
