/*
 * Computes a voiceprint from the sound's spectrum alone, without a model, for use when an
 * environment variable asks for it. The energies of 256 bands are averaged over sampled frames,
 * compressed by a logarithm and scaled to unit length, so the same samples give the same vector.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "kelvanto/voiceid/embedder.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr std::size_t kBands = 256;
constexpr std::size_t kFrame = 512;
constexpr std::size_t kMaxFrames = 48;

}  // namespace

Result<Voiceprint> SpectralTestEmbedder::embed(std::span<const float> samples) const {
  if (samples.empty())
    return std::unexpected(VoiceIdError::voice_id("compute embedding: Embedding extractor is not ready"));
  // Up to 48 frames spread evenly over the input; each band's energy by the Goertzel recurrence.
  const std::size_t frame = std::min(kFrame, samples.size());
  // For 16000 samples this gives min(48, 31) = 31 frames with a stride of 15488 / 30 = 516. The
  // last frame starts at 15480 and ends at 15992, inside the input. Input shorter than kFrame
  // becomes one frame of its own length with stride 0.
  const std::size_t frames = std::min(kMaxFrames, samples.size() / frame);
  const std::size_t stride = frames > 1 ? (samples.size() - frame) / (frames - 1) : 0;
  std::vector<double> energy(kBands, 0.0);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = samples.data() + f * stride;
    for (std::size_t band = 0; band < kBands; ++band) {
      const double coefficient =
          2.0 * std::cos(std::numbers::pi * static_cast<double>(band + 1) / (kBands + 1));
      double s1 = 0.0;
      double s2 = 0.0;
      for (std::size_t i = 0; i < frame; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      // The squared magnitude of the band follows from the last two states, so no phase is needed.
      energy[band] += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
  }
  Voiceprint voiceprint(kBands);
  for (std::size_t band = 0; band < kBands; ++band) {
    voiceprint[band] =
        static_cast<float>(std::log1p(energy[band] / static_cast<double>(std::max<std::size_t>(frames, 1))));
  }
  const float length = norm(voiceprint);
  // Silence has zero energy in each band; its vector stays all zeros and is not divided by zero.
  if (length > kNormEpsilon) {
    for (float& v : voiceprint) v /= length;
  }
  return voiceprint;
}

std::shared_ptr<const SpeakerEmbedder> test_speaker_embedder_from_env() {
  const char* selected = std::getenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  // An empty value counts as unset.
  if (selected == nullptr || *selected == '\0') return nullptr;
  return std::make_shared<SpectralTestEmbedder>();
}

}  // namespace kelvanto::voiceid
