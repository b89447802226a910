/*
 * Checks the hash taken over audio content, the cache in front of an embedder, the embedder that
 * an environment variable selects, and the text of the module's errors. The cache wraps a stub
 * that counts its calls, so a hit shows as a count that did not move. The spectral embedder is fed
 * generated tones, and its voiceprints are compared by cosine rather than against stored vectors.
 */
#include "kelvanto/voiceid/embedder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "../src/siphash.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

TEST(SipHash, ReferenceVectorAndTheContentKey) {
  // The reference SipHash-2-4 vector: key 00..0f, message 00..0e.
  SipHasher reference(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);
  reference.write(message, sizeof message);
  EXPECT_EQ(reference.finish(), 0xa129ca6149be45e5ULL);

  // The content key is SipHash-1-3 over seed, count and sample bits.
  const std::vector<float> samples{0.25F, -1.0F, 3.5F};
  SipHasher manual(0, 0, 1, 3);
  // Seed in bytes 0-7 and count in bytes 8-15, both low byte first, then three 4-byte floats from
  // offset 16: 28 bytes in all. The count 3 fits in byte 8, and the zero initialiser supplies its
  // other seven bytes.
  unsigned char bytes[8 + 8 + 12] = {};
  const std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  bytes[8] = 3;
  std::memcpy(bytes + 16, samples.data(), 12);
  manual.write(bytes, sizeof bytes);
  EXPECT_EQ(sample_content_hash(samples, seed), manual.finish());
  // 0.0F and -0.0F compare equal but differ in the sign bit, so hashing the bits keeps them apart.
  EXPECT_NE(sample_content_hash(std::vector{0.0F}, 1), sample_content_hash(std::vector{-0.0F}, 1));
  EXPECT_NE(sample_content_hash(samples, 1), sample_content_hash(samples, 2));
}

class CountingEmbedder final : public SpeakerEmbedder {
 public:
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> fail{false};
  Result<Voiceprint> embed(std::span<const float> samples) const override {
    // Counted before the failure check, so a failed call shows in the total too.
    ++calls;
    if (fail)
      return std::unexpected(
          VoiceIdError::voice_id("compute embedding: Failed to compute speaker embedding"));
    return Voiceprint{static_cast<float>(samples.size()), 1.0F};
  }
};

TEST(CachingEmbedder, ComputesEachContentOnceAndNeverKeepsFailures) {
  const auto inner = std::make_shared<CountingEmbedder>();
  const CachingEmbedder cache(inner);
  const std::vector<float> samples{0.0F, 1.0F};
  EXPECT_EQ(cache.embed(samples), (Voiceprint{2.0F, 1.0F}));
  EXPECT_EQ(cache.embed(samples), (Voiceprint{2.0F, 1.0F}));
  EXPECT_EQ(inner->calls, 1);
  EXPECT_TRUE(cache.embed(std::vector{-0.0F, 1.0F}).has_value());
  EXPECT_EQ(inner->calls, 2);

  inner->fail = true;
  const std::vector<float> other{5.0F};
  EXPECT_FALSE(cache.embed(other).has_value());
  inner->fail = false;
  EXPECT_TRUE(cache.embed(other).has_value());
  // Four calls: two contents computed, one failure, and the retry that a remembered failure would
  // have prevented.
  EXPECT_EQ(inner->calls, 4);
}

std::vector<float> tone(double hz, std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * i / 16000));
  return samples;
}

TEST(SpectralTestEmbedder, SelectedByTheEnvironmentAndStable) {
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  EXPECT_EQ(test_speaker_embedder_from_env(), nullptr);
  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  const auto embedder = test_speaker_embedder_from_env();
  // Cleared before the assertion, which returns early on failure and would otherwise leave the
  // variable set for later tests in the process.
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  ASSERT_NE(embedder, nullptr);
  const auto low = embedder->embed(tone(300, 32000));
  // The same pitch for 3 s instead of 2 s: length should barely move the voiceprint, while pitch
  // should.
  const auto low_again = embedder->embed(tone(300, 48000));
  const auto high = embedder->embed(tone(2500, 32000));
  ASSERT_TRUE(low && low_again && high);
  EXPECT_EQ(low->size(), 256U);
  EXPECT_EQ(*embedder->embed(tone(300, 32000)), *low);
  EXPECT_GT(*cosine(*low, *low_again), 0.95F);
  EXPECT_LT(*cosine(*low, *high), *cosine(*low, *low_again));
  EXPECT_EQ(embedder->embed({}).error().message(),
            "voiceid: compute embedding: Embedding extractor is not ready");
}

TEST(VoiceIdError, Messages) {
  EXPECT_EQ(VoiceIdError::database({1, "disk I/O error"}).message(), "gallery db: disk I/O error");
  EXPECT_EQ(VoiceIdError::io(base::IoError::from_errno(ENOENT)).message(),
            "io: No such file or directory (os error 2)");
  EXPECT_EQ(VoiceIdError::voice_id("embedding extractor mutex poisoned").message(),
            "voiceid: embedding extractor mutex poisoned");
}

}  // namespace
}  // namespace kelvanto::voiceid
