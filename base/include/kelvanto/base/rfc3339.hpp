#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvanto::base {

// A point in time in UTC: whole seconds since the Unix epoch plus nanoseconds (0..999'999'999).
// Seconds and nanoseconds are kept apart so years 0000–9999 fit without overflow.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant from_unix_millis(std::int64_t millis);
  // Milliseconds since the epoch, rounded towards minus infinity.
  std::int64_t unix_millis() const;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

enum class TimeParseError {
  too_short,     // "premature end of input"
  invalid,       // "input contains invalid characters"
  out_of_range,  // "input is out of range"
  too_long,      // "trailing input"
};
std::string_view message(TimeParseError error);

// RFC 3339 date and time: "T", "t" or a space between date and time, any number of fraction
// digits (beyond nine they are dropped), offset "Z", "z" or ±hh:mm. The result is in UTC.
std::expected<UtcInstant, TimeParseError> parse_rfc3339(std::string_view text);

enum class UtcSuffix { z, plus_zero };

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z" (or "+00:00"): a fraction only when the
// nanoseconds are not zero, with the fewest of 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339(UtcInstant instant, UtcSuffix suffix = UtcSuffix::z);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  unsigned weekday = 4;  // 0 = Sunday

  friend auto operator<=>(const CivilDateTime&, const CivilDateTime&) = default;
};

// Days since 1970-01-01 and back (proleptic Gregorian calendar).
std::int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(CivilDate date);

// The wall-clock reading of `instant` at `utc_offset_seconds` east of UTC.
CivilDateTime to_civil(UtcInstant instant, std::int32_t utc_offset_seconds = 0);
// The instant of a wall-clock reading at the given offset (fields are not range-checked).
UtcInstant from_civil(const CivilDateTime& civil, std::int32_t utc_offset_seconds = 0);

// "%Y-%m-%d": four-digit year, one or two digits for month and day, a real calendar day.
std::expected<CivilDate, TimeParseError> parse_ymd(std::string_view text);
// "%Y-%m-%d" with zero padding ("2025-03-05").
std::string format_ymd(CivilDate date);

// English names whatever the process locale: "Jan".."Dec", "January".."December", "Sun".."Sat".
std::string_view english_month_abbrev(unsigned month);
std::string_view english_month_name(unsigned month);
std::string_view english_weekday_abbrev(unsigned weekday);

}  // namespace kelvanto::base
