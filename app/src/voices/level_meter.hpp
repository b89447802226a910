#pragma once

// The enrollment capture's level meter: sums each block and, at most every 100 ms, gives one
// "self_enroll:level" payload.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kelvanto::app::voices {

struct LevelReading {
  float rms = 0;
  float peak = 0;
  float rms_db = 0;
};

class LevelMeter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LevelMeter(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // Adds the block; the reading since the previous one when one is due.
  std::optional<LevelReading> feed(std::span<const float> block);

 private:
  Clock clock_;
  float peak_ = 0;
  double sum_of_squares_ = 0;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_emission_;
};

}  // namespace kelvanto::app::voices
