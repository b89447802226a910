/*
 * Finds the local offset from UTC in force at a given instant, so daylight saving follows that
 * date, and applies it to civil times.
 */
#include "kelvanto/platform/local_time.hpp"

#include <ctime>

namespace kelvanto::platform {

std::int32_t local_utc_offset_seconds(std::int64_t unix_seconds) {
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r reads TZ itself only after tzset.
  tzset();
  // A time that cannot be converted is treated as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

base::CivilDateTime to_local_civil(base::UtcInstant instant) {
  return base::to_civil(instant, local_utc_offset_seconds(instant.seconds));
}

}  // namespace kelvanto::platform
