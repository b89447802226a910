#include "kelvanto/calendar_remote/ical_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvanto::calendar_remote {
namespace {

using calendar::CalendarEvent;

base::UtcInstant at(std::string_view rfc3339) {
  return *base::parse_rfc3339(rfc3339);
}

std::string wrap(std::string_view event_lines) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + std::string(event_lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(ReadIcalEvents, UnfoldingLineEndsAndFields) {
  const std::string crlf = wrap(
      "SUMMARY:Weekly\\, sync\\nplan\r\n"
      "DESCRIPTION:Join https://zoom.us/j/12\r\n 345 now\r\n  two\r\n"
      "\r\n"
      "LOCATION:Room 1\r\n"
      "URL:https://example.com/e\r\n"
      "DTSTART:20240305T093000Z\r\n"
      "DTEND:20240305T100000Z\r\n"
      "ATTENDEE;CUTYPE=INDIVIDUAL;CN=\"Doe, Jane\":mailto:jane@example.com\r\n"
      "ATTENDEE;CUTYPE=ROOM;CN=Big Room:mailto:room@example.com\r\n"
      "ATTENDEE;CUTYPE=resource:mailto:beamer@example.com\r\n"
      "ATTENDEE:mailto:bob@example.com\r\n"
      "ATTENDEE;CN=  :MAILTO:carol@example.com\r\n"
      "ATTENDEE:mailto:\r\n"
      "BEGIN:VALARM\r\nDESCRIPTION:Reminder\r\nATTENDEE:mailto:alarm@example.com\r\nEND:VALARM\r\n");
  std::string lf = crlf;
  for (std::size_t pos; (pos = lf.find("\r\n")) != std::string::npos;) lf.erase(pos, 1);
  for (const std::string& text : {crlf, lf}) {
    const auto events = read_ical_events(text, "cal-1");
    ASSERT_EQ(events.size(), 1u);
    const CalendarEvent& e = events[0];
    EXPECT_EQ(e.title, "Weekly, sync\nplan");
    EXPECT_EQ(e.notes, "Join https://zoom.us/j/12345 now two");
    EXPECT_EQ(e.location, "Room 1");
    EXPECT_EQ(e.url, "https://example.com/e");
    EXPECT_EQ(e.calendar_id, "cal-1");
    EXPECT_EQ(e.attendees, (std::vector<std::string>{"Doe, Jane", "bob@example.com", "carol@example.com"}));
    EXPECT_EQ(e.start, at("2024-03-05T09:30:00Z"));
    EXPECT_EQ(e.end, at("2024-03-05T10:00:00Z"));
  }
}

TEST(ReadIcalEvents, DateTimesAndDropRules) {
  struct Case {
    std::string lines;
    std::optional<std::string> start;  // none: the event is dropped
    std::optional<std::string> end = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"DTSTART;VALUE=DATE:20240305\r\n", "2024-03-05T00:00:00Z"},
      {"DTSTART:20240305\r\n", "2024-03-05T00:00:00Z"},
      {"DTSTART;TZID=Europe/Berlin:20240305T093000\r\n", "2024-03-05T09:30:00Z"},
      {"DTSTART:20240305T093000Z\r\n", "2024-03-05T09:30:00Z"},
      {"DTSTART:20240305T093000z\r\n", std::nullopt},
      {"DTSTART;VALUE=DATE:20240305T093000\r\n", std::nullopt},
      {"DTSTART:20240230T093000Z\r\n", std::nullopt},
      {"DTSTART:20240305T093000Z\r\nDURATION:PT1H\r\n", "2024-03-05T09:30:00Z", "2024-03-05T09:30:00Z"},
      {"DTSTART:20240305T093000Z\r\nSTATUS:CANCELLED\r\n", std::nullopt},
      {"DTSTART:20240305T093000Z\r\nSTATUS:cancelled\r\n", std::nullopt},
      {"DTSTART:20240305T093000Z\r\nSTATUS:TENTATIVE\r\n", "2024-03-05T09:30:00Z"},
      {"SUMMARY:no start\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto events = read_ical_events(wrap(c.lines), "");
    if (!c.start) {
      EXPECT_TRUE(events.empty()) << c.lines;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.lines;
    EXPECT_EQ(events[0].start, at(*c.start)) << c.lines;
    EXPECT_EQ(events[0].end, at(c.end.value_or(*c.start))) << c.lines;
  }
}

TEST(ReadIcalEvents, BlocksTitlesAndEscapes) {
  EXPECT_EQ(ical_unescape_text("a\\,b\\;c\\\\d\\Ne\\x\\"), "a,b;c\\d\ne\\x\\");
  EXPECT_EQ(ical_unescape_text("\\n \\n"), "");
  const auto events = read_ical_events(
      "BEGIN:VEVENT\nSUMMARY:one\nSUMMARY:\nDTSTART:20240101T000000Z\nEND:VEVENT\n"
      "begin:vevent\nSUMMARY:two\nDTSTART:20240102T000000Z\n",
      "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "");
  EXPECT_EQ(events[1].title, "two");
  const auto params = ical_params("CN=\"\"Q\"\" ; novalue; x-k = v ");
  EXPECT_EQ(params, (IcalParams{{"CN", "Q"}, {"X-K", "v"}}));
}

// What a server that ignores the expand element sends: the master of a weekly Berlin series with
// its time zone, an excluded week and a moved instance.
constexpr std::string_view kBerlinSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nSUMMARY:Weekly sync\r\n"
    "DTSTART;TZID=Europe/Berlin:20240305T093000\r\nDTEND;TZID=Europe/Berlin:20240305T100000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20240312T093000\r\n"
    "ATTENDEE;CN=Ann:mailto:ann@example.com\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nSUMMARY:Weekly sync (moved)\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20240319T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20240319T140000\r\nDTEND;TZID=Europe/Berlin:20240319T143000\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(ReadIcalEvents, AnUnexpandedSeriesIsExpandedOverTheRange) {
  const auto in = [](std::string_view from, std::string_view to) {
    return read_ical_events(kBerlinSeries, "cal", IcalRange{at(from), at(to)});
  };
  // 09:30 in Berlin is 08:30 UTC in winter and 07:30 UTC after the switch on 31 March.
  auto first = in("2024-03-05T08:45:00Z", "2024-03-05T08:45:01Z");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Weekly sync");
  EXPECT_EQ(first[0].start, at("2024-03-05T08:30:00Z"));
  EXPECT_EQ(first[0].end, at("2024-03-05T09:00:00Z"));
  EXPECT_EQ(first[0].attendees, std::vector<std::string>{"Ann"});
  EXPECT_TRUE(in("2024-03-12T08:45:00Z", "2024-03-12T08:45:01Z").empty()) << "the excluded week";
  EXPECT_TRUE(in("2024-03-19T08:45:00Z", "2024-03-19T08:45:01Z").empty()) << "the moved week's old slot";
  auto moved = in("2024-03-19T13:10:00Z", "2024-03-19T13:10:01Z");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].title, "Weekly sync (moved)");
  auto summer = in("2024-04-02T07:45:00Z", "2024-04-02T07:45:01Z");
  ASSERT_EQ(summer.size(), 1u);
  EXPECT_EQ(summer[0].start, at("2024-04-02T07:30:00Z"));
  EXPECT_EQ(in("2024-03-01T00:00:00Z", "2024-06-01T00:00:00Z").size(), 9u) << "ten, less the excluded one";
  // Without a range the reader keeps its plain rules: the master on its first date, TZID unapplied.
  const auto plain = read_ical_events(kBerlinSeries, "cal");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].start, at("2024-03-05T09:30:00Z"));
}

TEST(ReadIcalEvents, SeriesAreBounded) {
  const std::string endless =
      wrap("SUMMARY:every second\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n");
  const auto events =
      read_ical_events(endless, "", IcalRange{at("2024-01-01T00:00:00Z"), at("2024-01-02T00:00:00Z")});
  EXPECT_TRUE(events.empty());
  const std::string dense = wrap("DTSTART:20240101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n");
  EXPECT_LE(
      read_ical_events(dense, "", IcalRange{at("2024-01-01T00:00:00Z"), at("2024-01-02T00:00:00Z")}).size(),
      5000u);
  const std::string system_zone = wrap("DTSTART;TZID=America/New_York:20240305T093000\r\n");
  const auto zoned =
      read_ical_events(system_zone, "", IcalRange{at("2024-03-01T00:00:00Z"), at("2024-04-01T00:00:00Z")});
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(zoned[0].start, at("2024-03-05T14:30:00Z"));
}

TEST(ReadIcalEvents, ATzidThatNamesNoKnownZoneIsReadWithoutTheZone) {
  const auto at_ten_past = [](std::string_view day) {
    const auto start = at(fmt::format("{}T09:10:00Z", day));
    return IcalRange{start, base::UtcInstant{start.seconds + 1, 0}};
  };
  for (const std::string_view zone : {"W. Europe Standard Time", "Nowhere/Else"}) {
    SCOPED_TRACE(zone);
    const std::string times =
        fmt::format("DTSTART;TZID={0}:20260105T090000\r\nDTEND;TZID={0}:20260105T100000\r\n", zone);
    const auto found = read_ical_events(wrap("SUMMARY:Planning\r\n" + times), "", at_ten_past("2026-01-05"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].start, at("2026-01-05T09:00:00Z"));
    EXPECT_EQ(found[0].end, at("2026-01-05T10:00:00Z"));
    // A series in such a zone steps from the same reading.
    const auto series =
        read_ical_events(wrap(times + "RRULE:FREQ=WEEKLY;COUNT=3\r\n"), "", at_ten_past("2026-01-19"));
    ASSERT_EQ(series.size(), 1u);
    EXPECT_EQ(series[0].start, at("2026-01-19T09:00:00Z"));
  }
}

}  // namespace
}  // namespace kelvanto::calendar_remote
