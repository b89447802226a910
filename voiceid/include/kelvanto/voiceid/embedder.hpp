#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "kelvanto/voiceid/gallery.hpp"
#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// 16 kHz mono samples to a voiceprint. Shared between threads; calls may run concurrently.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual Result<Voiceprint> embed(std::span<const float> samples) const = 0;
};

// SipHash-1-3 (zero key) over the seed, the sample count and each sample's bits, all little-endian.
std::uint64_t sample_content_hash(std::span<const float> samples, std::uint64_t seed);

// Remembers the inner embedder's voiceprints by the content of the samples. Failures are not
// kept, and the lock is never held while the inner embedder runs.
class CachingEmbedder final : public SpeakerEmbedder {
 public:
  explicit CachingEmbedder(std::shared_ptr<const SpeakerEmbedder> inner) : inner_(std::move(inner)) {}
  Result<Voiceprint> embed(std::span<const float> samples) const override;

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.first ^ (key.second * 0x9E3779B97F4A7C15ULL); }
  };

  std::shared_ptr<const SpeakerEmbedder> inner_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<Key, Voiceprint, KeyHash> cache_;
};

// For tests (KELVANTO_TEST_SPEAKER_EMBEDDER): 256 log band energies of the input, unit length,
// so different synthetic voices get different, stable directions. Empty input fails as the real
// extractor's readiness check does.
class SpectralTestEmbedder final : public SpeakerEmbedder {
 public:
  Result<Voiceprint> embed(std::span<const float> samples) const override;
};

// The deterministic test embedder when KELVANTO_TEST_SPEAKER_EMBEDDER is set, else none.
std::shared_ptr<const SpeakerEmbedder> test_speaker_embedder_from_env();

}  // namespace kelvanto::voiceid
