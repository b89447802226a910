/*
 * Gathers peak and sum of squares over the blocks until a reading is due, then resets them, so a
 * reading covers the samples since the previous one.
 */
#include "level_meter.hpp"

#include <cmath>

namespace kelvanto::app::voices {

std::optional<LevelReading> LevelMeter::feed(std::span<const float> block) {
  for (const float x : block) {
    peak_ = std::max(peak_, std::fabs(x));
    sum_of_squares_ += double{x} * double{x};
  }
  count_ += block.size();
  const auto now = clock_();
  if (last_emission_) {
    if (now < *last_emission_) return std::nullopt;  // the clock went backwards
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_emission_);
    if (elapsed.count() < 100) return std::nullopt;
  } else if (count_ == 0) {
    // The first reading needs a sample but no wait.
    return std::nullopt;
  }
  const double rms = count_ == 0 ? 0.0 : std::sqrt(sum_of_squares_ / static_cast<double>(count_));
  float rms_db = -90.0F;
  // Above 2^-150 the rms still rounds to a nonzero float, keeping log10 finite; 0.1 gives -20 dB.
  if (rms > std::ldexp(1.0, -150)) rms_db = std::max(-90.0F, 20.0F * std::log10(static_cast<float>(rms)));
  LevelReading reading{static_cast<float>(rms), peak_, rms_db};
  peak_ = 0;
  sum_of_squares_ = 0;
  count_ = 0;
  last_emission_ = now;
  return reading;
}

}  // namespace kelvanto::app::voices
