/*
 * Checks the conversions between RFC 3339 text, UtcInstant and civil dates. An instant is a count
 * of Unix seconds plus nanoseconds that run forward from that second, also before 1970. Text is
 * parsed into an instant and formatted back, and an instant is split into wall-clock fields at a
 * given offset and joined again. The tests share one constant instant, and the locale test puts
 * the C locale back when it ends.
 */
#include "kelvanto/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace kelvanto::base {
namespace {

// 20,152 days of 86,400 seconds give 1,741,132,800; adding 50,829 seconds for 14:07:09 gives this
// value.
constexpr std::int64_t k20250305T140709 = 1'741'183'629;

TEST(Rfc3339, ParsesEveryAcceptedForm) {
  struct Case {
    const char* text;
    UtcInstant expected;
  };
  // The offset is subtracted to reach UTC: 09:37:09 at -04:30 is 14:07:09. Before 1970 the second
  // is rounded down, so 23:59:59.999 on the last day of 1969 is second -1 plus 999,000,000
  // nanoseconds.
  const Case cases[] = {
      {"2025-03-05T14:07:09Z", {k20250305T140709, 0}},
      {"2025-03-05t14:07:09z", {k20250305T140709, 0}},
      {"2025-03-05 14:07:09Z", {k20250305T140709, 0}},
      {"2025-03-05T15:07:09+01:00", {k20250305T140709, 0}},
      {"2025-03-05T09:37:09-04:30", {k20250305T140709, 0}},
      {"2025-03-06T00:07:09+10:00", {k20250305T140709, 0}},  // day changes with the offset
      {"2025-03-05T14:07:09.5Z", {k20250305T140709, 500'000'000}},
      {"2025-03-05T14:07:09.481+00:00", {k20250305T140709, 481'000'000}},
      {"2025-03-05T14:07:09.000001Z", {k20250305T140709, 1'000}},
      {"2025-03-05T14:07:09.123456789Z", {k20250305T140709, 123'456'789}},
      {"2025-03-05T14:07:09.1234567891234Z", {k20250305T140709, 123'456'789}},  // extra digits dropped
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}},
      {"9999-12-31T23:59:59Z", {253'402'300'799, 0}},
      {"2024-02-29T12:00:00Z", {1'709'208'000, 0}},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_rfc3339(text);
    // The streamed message is evaluated only on failure, which matters because error() may not be
    // called on a result that holds a value.
    ASSERT_TRUE(parsed) << text << ": " << message(parsed.error());
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  struct Case {
    const char* text;
    TimeParseError error;
  };
  // The error tells how far reading got: too_short when the text ends early, invalid for a wrong
  // character, out_of_range for readable fields with impossible values, and too_long for text
  // after the offset. Second 60 is out of range, so leap seconds are refused.
  const Case cases[] = {
      {"", TimeParseError::too_short},
      {"2025-03-05", TimeParseError::too_short},
      {"2025-03-05T14:07", TimeParseError::too_short},
      {"2025-03-05T14:07:09", TimeParseError::too_short},  // no offset
      {"2025-03-05T14:07:09.Z", TimeParseError::invalid},
      {"2025-03-05X14:07:09Z", TimeParseError::invalid},
      {"2025-03-05T14:07:09+0100", TimeParseError::invalid},
      {"2025-03-05T14:07:09 UTC", TimeParseError::invalid},
      {"25-03-05T14:07:09Z", TimeParseError::invalid},
      {"2025-02-29T14:07:09Z", TimeParseError::out_of_range},
      {"2025-13-01T00:00:00Z", TimeParseError::out_of_range},
      {"2025-03-05T24:00:00Z", TimeParseError::out_of_range},
      {"2025-03-05T23:59:60Z", TimeParseError::out_of_range},
      {"2025-03-05T14:07:09+24:00", TimeParseError::out_of_range},
      {"2025-03-05T14:07:09Zjunk", TimeParseError::too_long},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
  EXPECT_EQ(message(TimeParseError::invalid), "input contains invalid characters");
}

TEST(Rfc3339, FormatsWithTheFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* z;
  };
  // The fraction is written in groups of three digits: none, three, six or nine. So 100,000,000
  // nanoseconds give .100, not .1, and 1,000 nanoseconds need six digits.
  const Case cases[] = {
      {0, "2025-03-05T14:07:09Z"},
      {481'000'000, "2025-03-05T14:07:09.481Z"},
      {100'000'000, "2025-03-05T14:07:09.100Z"},
      {1'000, "2025-03-05T14:07:09.000001Z"},
      {123'456'000, "2025-03-05T14:07:09.123456Z"},
      {1, "2025-03-05T14:07:09.000000001Z"},
      {999'999'999, "2025-03-05T14:07:09.999999999Z"},
  };
  for (const auto& [nanos, z] : cases) {
    EXPECT_EQ(format_rfc3339({k20250305T140709, nanos}), z);
  }
  // The suffix changes the spelling of the zero offset, not the time.
  EXPECT_EQ(format_rfc3339({k20250305T140709, 481'000'000}, UtcSuffix::plus_zero),
            "2025-03-05T14:07:09.481+00:00");
  EXPECT_EQ(format_rfc3339({0, 0}, UtcSuffix::plus_zero), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ExtremeYearsRoundTripWithoutCrashing) {
  // These texts are already in the form the formatter writes, so they can be compared as strings
  // after the round trip.
  for (const char* text :
       {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"}) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_rfc3339(*parsed), text);
  }
  // An offset can move an instant out of the four-digit range; it is still written.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-01-01T00:00:00+01:00")), "-0001-12-31T23:00:00Z");
  // 23:00 at -02:00 is 01:00 UTC on the next day, which falls in year 10000 and is written with a
  // plus sign and five digits.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:00:00-02:00")), "+10000-01-01T01:00:00Z");
}

TEST(Rfc3339, UnixMillisRoundsDown) {
  // Division must round down, not toward zero: -1 ms becomes second -1 plus 999 ms, which keeps
  // the nanoseconds from going negative.
  EXPECT_EQ(UtcInstant::from_unix_millis(-1), (UtcInstant{-1, 999'000'000}));
  EXPECT_EQ(UtcInstant::from_unix_millis(1'500), (UtcInstant{1, 500'000'000}));
  // -1,000 ms plus 999 whole milliseconds is -1; the remaining 999,999 nanoseconds are dropped.
  EXPECT_EQ((UtcInstant{-1, 999'999'999}).unix_millis(), -1);
}

TEST(CivilDates, YearMonthDayReadsOneOrTwoDigits) {
  struct Case {
    const char* text;
    std::optional<CivilDate> date;
  };
  // The whole text must be used up, so a trailing T is refused, as are a three-digit month and an
  // empty one.
  const Case cases[] = {
      {"2025-03-05", CivilDate{2025, 3, 5}},
      {"2025-3-5", CivilDate{2025, 3, 5}},
      {"2024-02-29", CivilDate{2024, 2, 29}},
      {"2025-02-29", std::nullopt},
      {"2025-03-05T", std::nullopt},
      {"05.03.2025", std::nullopt},
      {"2025-003-05", std::nullopt},
      {"2025--5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, date] : cases) {
    const auto parsed = parse_ymd(text);
    EXPECT_EQ(parsed.has_value(), date.has_value()) << text;
    // A mismatch in presence has already been reported above; this guard keeps the dates from
    // being read when either is absent.
    if (parsed && date) {
      EXPECT_EQ(*parsed, *date) << text;
    }
  }
  EXPECT_EQ(format_ymd({2025, 3, 5}), "2025-03-05");
}

TEST(CivilDates, WallClockAtAnOffset) {
  const CivilDateTime utc = to_civil({k20250305T140709, 7});
  EXPECT_EQ(utc.date, (CivilDate{2025, 3, 5}));
  EXPECT_EQ(utc.hour, 14u);
  EXPECT_EQ(utc.minute, 7u);
  EXPECT_EQ(utc.second, 9u);
  EXPECT_EQ(utc.nanos, 7u);
  // Weekdays count from Sunday as 0.
  EXPECT_EQ(utc.weekday, 3u);  // Wednesday

  // The offset is in seconds east of UTC: 14:07 plus nine hours is 23:07, still the same day.
  const CivilDateTime tokyo = to_civil({k20250305T140709, 0}, 9 * 3600);
  EXPECT_EQ(tokyo.date, (CivilDate{2025, 3, 5}));
  EXPECT_EQ(tokyo.hour, 23u);
  // Going back needs the same offset, since it is passed in again here.
  EXPECT_EQ(from_civil(tokyo, 9 * 3600), (UtcInstant{k20250305T140709, 0}));
  EXPECT_EQ(to_civil({-1, 0}).date, (CivilDate{1969, 12, 31}));
  // One second before the epoch is a Wednesday, so the weekday has to come out right for negative
  // day counts too.
  EXPECT_EQ(to_civil({-1, 0}).weekday, 3u);
}

TEST(CivilDates, EnglishNamesIgnoreTheLocale) {
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may not exist; the names must not depend on it anyway
  EXPECT_EQ(english_month_abbrev(3), "Mar");
  EXPECT_EQ(english_month_abbrev(12), "Dec");
  EXPECT_EQ(english_month_name(5), "May");
  EXPECT_EQ(english_weekday_abbrev(0), "Sun");
  EXPECT_EQ(english_month_abbrev(13), "");
  // The locale belongs to the whole process, so it is reset for the tests that run later.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kelvanto::base
