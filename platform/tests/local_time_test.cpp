/*
 * Checks zone offsets and wall-clock conversion by pointing the process's TZ variable at known
 * zones and restoring it afterwards.
 */
#include "kelvanto/platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kelvanto::platform {
namespace {

class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    // The C library keeps the parsed zone, so a new TZ value is dependable only once tzset has
    // reread it.
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor then removes the variable instead of setting it.
  std::optional<std::string> saved_;
};

TEST(LocalTime, OffsetFollowsTheZoneAndDaylightSaving) {
  ScopedTz berlin("Europe/Berlin");
  EXPECT_EQ(local_utc_offset_seconds(1'736'942'400), 3600);  // 2025-01-15, winter
  EXPECT_EQ(local_utc_offset_seconds(1'752'580'800), 7200);  // 2025-07-15, summer
  {
    // India is 5.5 hours ahead, and 5.5 * 3600 = 19800. Berlin is restored when this block ends.
    ScopedTz kolkata("Asia/Kolkata");
    EXPECT_EQ(local_utc_offset_seconds(1'736'942'400), 19'800);
  }
  ScopedTz utc("UTC");
  EXPECT_EQ(local_utc_offset_seconds(0), 0);
}

TEST(LocalTime, LocalWallClock) {
  ScopedTz zone("America/New_York");
  const base::CivilDateTime local = to_local_civil({1'741'183'629, 0});  // 2025-03-05T14:07:09Z
  EXPECT_EQ(local.date, (base::CivilDate{2025, 3, 5}));
  // 14:07 UTC minus five hours; New York moves to summer time only later that March.
  EXPECT_EQ(local.hour, 9u);
  EXPECT_EQ(local.minute, 7u);
}

}  // namespace
}  // namespace kelvanto::platform
