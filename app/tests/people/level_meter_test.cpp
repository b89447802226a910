/*
 * Feeds sample blocks to a LevelMeter under a clock the test moves by hand, so the throttle is
 * checked to the millisecond without waiting.
 */
#include "../../src/voices/level_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kelvanto::app::voices {
namespace {

using namespace std::chrono_literals;

TEST(LevelMeter, ThrottlesToOneReadingPer100MsAndCarriesSkippedBlocks) {
  auto now = std::chrono::steady_clock::time_point{} + 1s;
  LevelMeter meter([&] { return now; });
  EXPECT_FALSE(meter.feed({}).has_value());  // nothing counted yet
  const std::vector<float> quiet(100, 0.25F);
  const auto first = meter.feed(quiet);
  ASSERT_TRUE(first.has_value());
  EXPECT_FLOAT_EQ(first->rms, 0.25F);
  now += 99ms;
  // Negative samples, so the peak of 1.0 expected below must come from the magnitude.
  const std::vector<float> loud(100, -1.0F);
  EXPECT_FALSE(meter.feed(loud).has_value());
  now += 1ms;
  const auto second = meter.feed(quiet);
  ASSERT_TRUE(second.has_value());
  EXPECT_FLOAT_EQ(second->peak, 1.0F);  // the skipped block still counts
  // Both blocks count: (100 + 6.25) / 200 = 0.53125, whose root is about 0.729.
  EXPECT_NEAR(second->rms, std::sqrt((100 * 1.0 + 100 * 0.0625) / 200), 1e-6);
  now -= 50ms;  // a clock that went backwards emits nothing
  EXPECT_FALSE(meter.feed(quiet).has_value());
}

TEST(LevelMeter, SilenceReadsMinus90Decibels) {
  // The clock stands at its epoch, so the first reading must not be throttled even at time zero.
  LevelMeter meter([] { return std::chrono::steady_clock::time_point{}; });
  const auto reading = meter.feed(std::vector<float>(480, 0.0F));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->rms, 0.0F);
  EXPECT_EQ(reading->peak, 0.0F);
  // Zero has no finite logarithm, so silence gets a fixed floor.
  EXPECT_EQ(reading->rms_db, -90.0F);
}

}  // namespace
}  // namespace kelvanto::app::voices
