/*
 * Tests how the event under way is picked and how an event is reduced to its context, using fixed
 * instants and no real store. The list source returns all its events whatever the range, so the
 * filtering and tie-breaking tested are those of `event_at()`. It also records the range it was
 * asked for, which the second test checks.
 */
#include "kelvanto/calendar/calendar_source.hpp"

#include <gtest/gtest.h>

namespace kelvanto::calendar {
namespace {

// `text` must be valid RFC 3339, since the parse result is dereferenced directly.
base::UtcInstant at(const char* text) {
  return *base::parse_rfc3339(text);
}

CalendarEvent event(std::string title, const char* start, const char* end) {
  CalendarEvent e;
  e.title = std::move(title);
  e.start = at(start);
  e.end = at(end);
  return e;
}

// Answers from a list and remembers what it was asked.
class ListedSource final : public CalendarSource {
 public:
  explicit ListedSource(std::vector<CalendarEvent> events) : events_(std::move(events)) {}
  CalendarAccess authorization_status() override { return CalendarAccess::Granted; }
  CalendarAccess request_access() override { return CalendarAccess::Granted; }
  std::vector<CalendarInfo> list_calendars() override { return {}; }
  std::vector<CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                            std::span<const std::string> ids) override {
    // Recorded before the id check, so a call without ids leaves its range here too.
    asked_start = start;
    asked_end = end;
    if (ids.empty()) return {};
    return events_;
  }
  base::UtcInstant asked_start, asked_end;

 private:
  std::vector<CalendarEvent> events_;
};

TEST(EventAt, Cases) {
  const char* at_text = "2026-03-02T10:30:00Z";
  struct Case {
    const char* name;
    std::vector<CalendarEvent> events;
    std::optional<std::string> expected;
  };
  // In both cases decided by start time the winner is listed first, so code that merely took the
  // last entry would fail them.
  const std::vector<Case> cases{
      {"starts exactly at the instant", {event("a", at_text, "2026-03-02T11:00:00Z")}, "a"},
      {"ends exactly at the instant", {event("a", "2026-03-02T10:00:00Z", at_text)}, std::nullopt},
      {"starts a second later", {event("a", "2026-03-02T10:30:01Z", "2026-03-02T11:00:00Z")}, std::nullopt},
      {"later start wins",
       {event("late", "2026-03-02T10:15:00Z", "2026-03-02T11:00:00Z"),
        event("early", "2026-03-02T10:00:00Z", "2026-03-02T12:00:00Z")},
       "late"},
      {"equal starts: listed last wins",
       {event("first", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z"),
        event("second", "2026-03-02T10:00:00Z", "2026-03-02T10:45:00Z")},
       "second"},
      {"meeting beats the all-day event",
       {event("meeting", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z"),
        event("all day", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z")},
       "meeting"},
  };
  const std::vector<std::string> ids{"cal"};
  for (const Case& c : cases) {
    ListedSource source(c.events);
    const auto found = source.event_at(at(at_text), ids);
    // Comparing optionals makes "no event" a result of its own, distinct from an empty title.
    EXPECT_EQ(found ? std::optional(found->title) : std::nullopt, c.expected) << c.name;
  }
}

TEST(EventAt, AsksForOneSecondAndReadsNothingWithoutCalendars) {
  ListedSource source({event("a", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z")});
  // 2026-03-02T10:30:00.25Z, halfway through the event. The fraction shows that the window's end
  // keeps the nanoseconds.
  const base::UtcInstant instant{1'772'447'400, 250'000'000};
  (void)source.event_at(instant, std::vector<std::string>{"cal"});
  EXPECT_EQ(source.asked_start, instant);
  EXPECT_EQ(source.asked_end, (base::UtcInstant{1'772'447'401, 250'000'000}));
  // The event covers this instant, so finding nothing can only come from the empty id list.
  EXPECT_FALSE(source.event_at(instant, {}));
}

TEST(CalendarContext, TrimsTitleAndAttendeesAndDropsBlankOnes) {
  CalendarEvent e;
  // An ideographic space and a tab: trimming must handle Unicode white space, not just ASCII, and
  // leave the inner space alone.
  e.title = "\u3000 Budget review\t";
  // Covers padding, blank and empty names, a trailing no-break space, and a name that repeats once
  // trimmed and must stay twice.
  e.attendees = {" Ana ", "   ", "", "Bo\u00a0", "Ana"};
  const auto context = CalendarContext::from_event(e, "Local macOS calendars");
  EXPECT_EQ(context.title, "Budget review");
  EXPECT_EQ(context.attendees, (std::vector<std::string>{"Ana", "Bo", "Ana"}));
  EXPECT_EQ(context.source, "Local macOS calendars");
}

}  // namespace
}  // namespace kelvanto::calendar
