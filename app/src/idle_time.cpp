/*
 * Turns an idle time given as text, possibly from an environment variable, into seconds, then into
 * a duration and into the interval at which to check for idleness. Unusable text gives the
 * default, and out-of-range numbers are capped.
 */
#include "kelvanto/app/idle_time.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app {

std::uint64_t idle_time_secs(std::optional<std::string_view> value) {
  if (!value || !base::unicode::is_valid_utf8(*value)) return kDefaultIdleSecs;
  auto text = base::unicode::trim(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Since from_chars takes no plus sign, one was removed above; this test then turns away "++5"
  // and "-5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultIdleSecs;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Trailing characters as in "12s", or a number too large for 64 bits, give the default. A plain
  // 0 is returned as 0.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultIdleSecs;
  return secs;
}

std::uint64_t idle_time_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  return idle_time_secs(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::chrono::nanoseconds idle_duration(std::uint64_t idle_secs) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  // Larger values would overflow the signed nanosecond count during conversion.
  if (idle_secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(idle_secs));
}

std::chrono::milliseconds reaper_check_interval(std::uint64_t idle_secs) {
  // In quarters of a second first, so 10 s gives 2.5 s before the floor applies.
  const std::uint64_t quarter_ms = std::min<std::uint64_t>(idle_secs, 1'000'000) * 250;
  // 10 s gives 2500 and is raised to 5000 ms, 60 s gives 15000, 600 s gives 150000 and is cut to
  // 60000. The cap on idle_secs above keeps the multiplication from overflowing.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(quarter_ms, 5'000, 60'000));
}

}  // namespace kelvanto::app
