/*
 * Converts between UTC instants, calendar fields and RFC 3339 or year-month-day text. Parsers move
 * a shared position through the text, hand the first error back to the caller, validate the fields
 * and then turn them into seconds since 1970. Formatting goes the other way, from instant to
 * calendar fields to text. Day arithmetic uses floor division throughout, so moments before 1970
 * work with the same formulas.
 */
#include "kelvanto/base/rfc3339.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace kelvanto::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// C++ division rounds toward zero, while dates before 1970 need rounding down: -1 / 1000 is 0, but
// floor_div(-1, 1000) is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(std::int64_t year) {
  // 2000 is a leap year through the 400 rule, 1900 is not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12, as it indexes the table; is_valid_date checks that first.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` ASCII digits at `pos`.
std::expected<unsigned, TimeParseError> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    // Running out of text is too_short and a wrong character is invalid, so callers can tell a
    // cut-off input from a malformed one. On failure pos stays at the offending place.
    if (pos >= text.size()) return std::unexpected(TimeParseError::too_short);
    const char c = text[pos];
    if (c < '0' || c > '9') return std::unexpected(TimeParseError::invalid);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::expected<void, TimeParseError> expect_char(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size()) return std::unexpected(TimeParseError::too_short);
  if (text[pos] != wanted) return std::unexpected(TimeParseError::invalid);
  ++pos;
  return {};
}

std::expected<CivilDate, TimeParseError> read_date(std::string_view text, std::size_t& pos) {
  auto year = digits(text, pos, 4);
  if (!year) return std::unexpected(year.error());
  if (auto dash = expect_char(text, pos, '-'); !dash) return std::unexpected(dash.error());
  auto month = digits(text, pos, 2);
  if (!month) return std::unexpected(month.error());
  if (auto dash = expect_char(text, pos, '-'); !dash) return std::unexpected(dash.error());
  auto day = digits(text, pos, 2);
  if (!day) return std::unexpected(day.error());
  const CivilDate date{*year, *month, *day};
  // The digits may be well formed and still name no day, such as 2023-02-29.
  if (!is_valid_date(date)) return std::unexpected(TimeParseError::out_of_range);
  return date;
}

// Picks the shortest of three, six or nine digits that loses nothing: 120,000,000 gives ".120",
// 1,500,000 gives ".001500" and 1 gives ".000000001". Zero writes no dot at all.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

// Year 33 becomes "0033", -5 becomes "-0005" and 12345 becomes "+12345". The parsers here read
// exactly four digits, so signed years do not read back.
void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    // Outside four digits the year carries its sign, as ISO 8601 expanded years do.
    fmt::format_to(std::back_inserter(out), "{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
  }
}

}  // namespace

std::string_view message(TimeParseError error) {
  switch (error) {
    case TimeParseError::too_short:
      return "premature end of input";
    case TimeParseError::invalid:
      return "input contains invalid characters";
    case TimeParseError::out_of_range:
      return "input is out of range";
    case TimeParseError::too_long:
      return "trailing input";
  }
  // Reached if the value is none of the enumerators.
  return "input contains invalid characters";
}

UtcInstant UtcInstant::from_unix_millis(std::int64_t millis) {
  // Flooring keeps nanos non-negative: -1 ms becomes second -1 plus 999,000,000 ns, and
  // unix_millis turns that back into -1.
  const std::int64_t seconds = floor_div(millis, 1000);
  return UtcInstant{seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000)};
}

std::int64_t UtcInstant::unix_millis() const {
  // Drops anything finer than a millisecond; as nanos counts forward from seconds, this rounds
  // toward the past.
  return seconds * 1000 + nanos / 1'000'000;
}

bool is_valid_date(CivilDate date) {
  // The month test must come before days_in_month, which would otherwise index outside its table.
  return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(CivilDate date) {
  // Counts years from March, so January and February belong to the previous year and a leap day
  // falls at the end.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = date.month;
  // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146,097 days. For 1970-01-01, era is 4, yoe 369 and doe 135,080, so 584,388
  // + 135,080 - 719,468 = 0.
  return era * 146'097 + doe - 719'468;
}

// Exact inverse of days_from_civil, undoing the era, the year in it and the March-based month in
// turn.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. For day 0, doe is 135,080, so (135,080 - 92 +
  // 3 - 0) / 365 gives year 369 of the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the previous March-based year, so they get one year back:
  // 369 + 1600 + 1 = 1970.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

CivilDateTime to_civil(UtcInstant instant, std::int32_t utc_offset_seconds) {
  // The offset is added to reach local time, and from_civil subtracts it again.
  const std::int64_t local = instant.seconds + utc_offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  // Never negative thanks to the floor: second -1 at offset 0 is day -1 with 86,399 seconds in it,
  // that is 1969-12-31 23:59:59.
  const std::int64_t in_day = local - days * kSecondsPerDay;
  CivilDateTime civil;
  civil.date = civil_from_days(days);
  civil.hour = static_cast<unsigned>(in_day / 3600);
  civil.minute = static_cast<unsigned>(in_day / 60 % 60);
  civil.second = static_cast<unsigned>(in_day % 60);
  civil.nanos = instant.nanos;
  // Sunday is 0, so day 0 gives 4. Flooring keeps earlier days within 0 to 6: day -5 gives -1 + 7
  // = 6, a Saturday.
  civil.weekday = static_cast<unsigned>(days + 4 - floor_div(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  return civil;
}

// Does not validate its fields and ignores weekday, so callers check the date and time first, as
// parse_rfc3339 does.
UtcInstant from_civil(const CivilDateTime& civil, std::int32_t utc_offset_seconds) {
  const std::int64_t seconds = days_from_civil(civil.date) * kSecondsPerDay + civil.hour * 3600 +
                               civil.minute * 60 + civil.second - utc_offset_seconds;
  return UtcInstant{seconds, civil.nanos};
}

// Reads date, separator, time, optional fraction and a mandatory zone, then shifts the result to
// UTC: "2024-03-01T01:30:00+02:00" becomes 23:30 on 29 February. The original offset is not kept.
std::expected<UtcInstant, TimeParseError> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto date = read_date(text, pos);
  if (!date) return std::unexpected(date.error());
  if (pos >= text.size()) return std::unexpected(TimeParseError::too_short);
  if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')
    return std::unexpected(TimeParseError::invalid);
  ++pos;

  CivilDateTime civil;
  civil.date = *date;
  auto hour = digits(text, pos, 2);
  if (!hour) return std::unexpected(hour.error());
  if (auto colon = expect_char(text, pos, ':'); !colon) return std::unexpected(colon.error());
  auto minute = digits(text, pos, 2);
  if (!minute) return std::unexpected(minute.error());
  if (auto colon = expect_char(text, pos, ':'); !colon) return std::unexpected(colon.error());
  auto second = digits(text, pos, 2);
  if (!second) return std::unexpected(second.error());
  // A leap second ("60") cannot be held by a UTC instant without one.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::unexpected(TimeParseError::out_of_range);
  civil.hour = *hour;
  civil.minute = *minute;
  civil.second = *second;

  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    std::uint32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, so long fractions are cut rather than rounded
      // and nanos cannot overflow.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0)
      return std::unexpected(pos >= text.size() ? TimeParseError::too_short : TimeParseError::invalid);
    // Scales short fractions up to nanoseconds: ".25" reads as 25 and seven multiplications make
    // it 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    civil.nanos = nanos;
  }

  // Text ending after the time is an error, since without a zone the instant is unknown.
  if (pos >= text.size()) return std::unexpected(TimeParseError::too_short);
  std::int32_t offset = 0;
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    offset = 0;
  } else if (zone == '+' || zone == '-') {
    auto oh = digits(text, pos, 2);
    if (!oh) return std::unexpected(oh.error());
    if (auto colon = expect_char(text, pos, ':'); !colon) return std::unexpected(colon.error());
    auto om = digits(text, pos, 2);
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected(TimeParseError::out_of_range);
    // Cast to signed before the sign is applied, as negating the unsigned sum would wrap. "-05:30"
    // gives -(18,000 + 1,800) = -19,800.
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return std::unexpected(TimeParseError::invalid);
  }
  if (pos != text.size()) return std::unexpected(TimeParseError::too_long);
  return from_civil(civil, offset);
}

std::string format_rfc3339(UtcInstant instant, UtcSuffix suffix) {
  const CivilDateTime civil = to_civil(instant);
  std::string out;
  // With a four-digit year the longest result is 19 characters, a 10-character fraction and a
  // 6-character suffix, 35 in total, so the string need not grow.
  out.reserve(36);
  append_year(out, civil.date.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", civil.date.month, civil.date.day,
                 civil.hour, civil.minute, civil.second);
  append_fraction(out, instant.nanos % kNanosPerSecond);
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

// Looser than the RFC 3339 date: month and day may have one digit, so "2024-3-1" and "2024-03-01"
// give the same date.
std::expected<CivilDate, TimeParseError> parse_ymd(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year) return std::unexpected(year.error());
  unsigned parts[2] = {0, 0};
  for (unsigned& part : parts) {
    if (auto dash = expect_char(text, pos, '-'); !dash) return std::unexpected(dash.error());
    auto first = digits(text, pos, 1);
    if (!first) return std::unexpected(first.error());
    part = *first;
    // Takes at most one more digit. A third month digit then fails as invalid at the dash, while a
    // third day digit is reported as too_long.
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
  }
  if (pos != text.size()) return std::unexpected(TimeParseError::too_long);
  const CivilDate date{*year, parts[0], parts[1]};
  if (!is_valid_date(date)) return std::unexpected(TimeParseError::out_of_range);
  return date;
}

std::string format_ymd(CivilDate date) {
  std::string out;
  append_year(out, date.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", date.month, date.day);
  return out;
}

std::string_view english_month_abbrev(unsigned month) {
  static constexpr std::array<std::string_view, 12> kNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1; anything outside 1 to 12 gives an empty view instead of an error.
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view{};
}

std::string_view english_month_name(unsigned month) {
  static constexpr std::array<std::string_view, 12> kNames{"January",   "February", "March",    "April",
                                                           "May",       "June",     "July",     "August",
                                                           "September", "October",  "November", "December"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view{};
}

std::string_view english_weekday_abbrev(unsigned weekday) {
  static constexpr std::array<std::string_view, 7> kNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Counts from Sunday as 0, matching the weekday that to_civil fills in.
  return weekday < 7 ? kNames[weekday] : std::string_view{};
}

}  // namespace kelvanto::base
