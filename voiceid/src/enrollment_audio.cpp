/*
 * Enrollment audio is shortened by averaging groups of samples, and is separately checked for
 * enough frames whose loudness reaches a fixed level.
 */
#include "kelvanto/voiceid/enrollment_audio.hpp"

#include <algorithm>
#include <cmath>

namespace kelvanto::voiceid {

std::vector<float> decimate_by_mean(std::span<const float> samples, std::uint16_t factor) {
  if (factor <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  // Rounding up leaves room for a partial last group: 10 samples with a factor of 4 give 3 values,
  // the last averaged over 2 samples.
  out.reserve((samples.size() + factor - 1) / factor);
  for (std::size_t start = 0; start < samples.size(); start += factor) {
    const std::size_t length = std::min<std::size_t>(factor, samples.size() - start);
    float sum = -0.0F;
    for (std::size_t i = 0; i < length; ++i) sum += samples[start + i];
    out.push_back(sum / static_cast<float>(length));
  }
  return out;
}

bool has_enough_voiced_audio(std::span<const float> samples) {
  constexpr std::size_t kFrame = 1600;
  constexpr float kVoicedRms = 0.01F;
  if (samples.empty()) return false;
  std::size_t voiced = 0;
  for (std::size_t start = 0; start < samples.size(); start += kFrame) {
    const std::size_t length = std::min(kFrame, samples.size() - start);
    float squares = -0.0F;
    for (std::size_t i = 0; i < length; ++i) squares += samples[start + i] * samples[start + i];
    if (std::sqrt(squares / static_cast<float>(length)) >= kVoicedRms) ++voiced;
  }
  // Each counted frame is worth 0.1 s, which is 1600 samples at 16 kHz, so 30 frames pass and 29
  // do not. A short last frame counts in full.
  return static_cast<float>(voiced) * 0.1F >= 3.0F;
}

}  // namespace kelvanto::voiceid
