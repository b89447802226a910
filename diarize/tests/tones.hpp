#pragma once

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace kelvanto::diarize::testing {

// Amplitude-0.5 tones, one per (frequency, seconds) piece, at 16 kHz.
inline std::vector<float> tone_sequence(const std::vector<std::pair<double, double>>& pieces) {
  std::vector<float> out;
  for (const auto& [freq, seconds] : pieces) {
    const auto n = static_cast<std::size_t>(seconds * 16000.0);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(freq > 0 ? static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * i / 16000.0))
                             : 0.0f);
    }
  }
  return out;
}

// 220 Hz, 1,760 Hz, 220 Hz, 1,760 Hz, ten seconds each.
inline std::vector<float> alternating_tones() {
  return tone_sequence({{220, 10}, {1760, 10}, {220, 10}, {1760, 10}});
}

}  // namespace kelvanto::diarize::testing
