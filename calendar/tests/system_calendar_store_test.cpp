// The system calendar source's mapping, through the fake store of KELVANTO_TEST_CALENDAR_STORE.
#include "kelvanto/calendar/system_calendar_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::calendar {
namespace {

using Json = nlohmann::json;

// Each test describes a calendar store in JSON, writes it to a file and opens a
// SystemCalendarStore over the fake backend given that path. Tests start from granted() and
// overwrite single keys, so a differing result comes from the changed key.
class SystemStoreTest : public testing::Test {
 protected:
  // A store file of its own per call, so a request's outcome does not leak between cases.
  SystemCalendarStore store(Json description,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
    const auto path = dir_.path() / ("store-" + std::to_string(files_++) + ".json");
    // The temporary stream closes at the end of this statement, so the whole description is on
    // disk before the backend gets the path.
    std::ofstream(path) << description.dump();
    return SystemCalendarStore(make_fake_calendar_backend(path.string()), wait);
  }
  // A readable store: system version 14, status 3 and two calendars, work before home.
  static Json granted(Json events) {
    return {{"os_major", 14},
            {"status", 3},
            {"calendars",
             Json::array({{{"id", "work"}, {"title", "Work"}}, {{"id", "home"}, {"title", "Home"}}})},
            {"events", std::move(events)}};
  }
  base::TempDir dir_;
  int files_ = 0;
};

TEST_F(SystemStoreTest, StatusCodesAndTheSystemGate) {
  // Only code 3 gives access; 1, 2 and 4 all map to Denied, and 0 means the user has not been
  // asked.
  const std::vector<std::pair<int, CalendarAccess>> table{{0, CalendarAccess::NotDetermined},
                                                          {1, CalendarAccess::Denied},
                                                          {2, CalendarAccess::Denied},
                                                          {3, CalendarAccess::Granted},
                                                          {4, CalendarAccess::Denied}};
  for (const auto& [code, access] : table) {
    // One event in a listed calendar, inside the day queried below, so an empty answer can only
    // come from the status code.
    Json description = granted(Json::array(
        {{{"calendar_id", "work"}, {"start", "2026-01-05T09:00:00Z"}, {"end", "2026-01-05T10:00:00Z"}}}));
    description["status"] = code;
    auto source = store(description);
    EXPECT_EQ(source.authorization_status(), access) << code;
    const bool readable = access == CalendarAccess::Granted;
    EXPECT_EQ(source.list_calendars().empty(), !readable) << code;
    EXPECT_EQ(
        source
            .events_between(*base::parse_rfc3339("2026-01-05T00:00:00Z"),
                            *base::parse_rfc3339("2026-01-06T00:00:00Z"), std::vector<std::string>{"work"})
            .empty(),
        !readable)
        << code;
  }
  // Status 3 and a request that would be granted are both kept, so Unsupported here is due to
  // version 13 alone.
  Json old_system = granted(Json::array());
  old_system["os_major"] = 13;
  old_system["request"] = "grant";
  auto source = store(old_system);
  EXPECT_EQ(source.authorization_status(), CalendarAccess::Unsupported);
  EXPECT_EQ(source.request_access(), CalendarAccess::Unsupported);
  EXPECT_TRUE(source.list_calendars().empty());
}

// Status 0 is the starting point for every case, so any other status afterwards is the outcome of
// the request. With "never" no answer comes, and the status is still NotDetermined after the 50 ms
// wait.
TEST_F(SystemStoreTest, RequestReadsTheStatusAfterTheAnswerOrTheWait) {
  for (const auto& [request, after] :
       std::vector<std::pair<std::string, CalendarAccess>>{{"grant", CalendarAccess::Granted},
                                                           {"deny", CalendarAccess::Denied},
                                                           {"never", CalendarAccess::NotDetermined}}) {
    Json description = granted(Json::array());
    description["status"] = 0;
    description["request"] = request;
    // The file is written here and not through store(), because the second store below has to open
    // the same path.
    const auto path = dir_.path() / ("request-" + request + ".json");
    std::ofstream(path) << description.dump();
    SystemCalendarStore first(make_fake_calendar_backend(path.string()), std::chrono::milliseconds(50));
    EXPECT_EQ(first.request_access(), after) << request;
    // The answer holds for the rest of the run.
    SystemCalendarStore later(make_fake_calendar_backend(path.string()));
    // This store has a backend of its own and never asks. The file was written with status 0, so
    // seeing Granted or Denied shows that the outcome outlives the first store's request.
    EXPECT_EQ(later.authorization_status(), after) << request;
  }
}

// Three events share the same hour but lie in different calendars, the third in one the store does
// not list.
TEST_F(SystemStoreTest, EventsOfTheSelectedCalendarsMapped) {
  auto source = store(granted(Json::array({
      {{"title", " Planning "},
       {"calendar_id", "work"},
       {"start", "2026-01-05T09:00:00.5Z"},
       {"end", "2026-01-05T10:00:00Z"},
       {"location", ""},
       {"notes", " "},
       {"attendees", Json::array({" Ana ", "", "   ", nullptr, "Bo"})}},
      {{"title", "Dentist"},
       {"calendar_id", "home"},
       {"start", "2026-01-05T09:00:00Z"},
       {"end", "2026-01-05T10:00:00Z"},
       {"url", "https://example.com"}},
      {{"title", "Elsewhere"},
       {"calendar_id", "gone"},
       {"start", "2026-01-05T09:00:00Z"},
       {"end", "2026-01-05T10:00:00Z"}},
  })));
  // The range covers the whole day and so all three events, which leaves the calendar identifiers
  // as the only filter.
  const auto from = *base::parse_rfc3339("2026-01-05T00:00:00Z");
  const auto to = *base::parse_rfc3339("2026-01-06T00:00:00Z");
  const auto work = source.events_between(from, to, std::vector<std::string>{"work"});
  // ASSERT stops the test here, since the lines below index work[0].
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].title, " Planning ");
  EXPECT_EQ(work[0].location, std::nullopt);  // empty: absent
  EXPECT_EQ(work[0].notes, " ");              // a space: present
  EXPECT_EQ(work[0].url, std::nullopt);
  // Empty, blank and null attendees are dropped, so five entries become two. The kept names are
  // not trimmed, and unlike the attendees, blank notes are kept.
  EXPECT_EQ(work[0].attendees, (std::vector<std::string>{" Ana ", "Bo"}));
  // 09:00:00.5Z becomes 1767603600 whole seconds plus 500,000,000 nanoseconds, so the fraction
  // survives the mapping.
  EXPECT_EQ(work[0].start, (base::UtcInstant{1767603600, 500'000'000}));
  EXPECT_EQ(work[0].calendar_id, "work");
  // Only existing calendars are read; an identifier the store does not list reads nothing.
  EXPECT_TRUE(source.events_between(from, to, std::vector<std::string>{"gone", "missing"}).empty());
  // Naming no calendar reads nothing; it does not mean all calendars.
  EXPECT_TRUE(source.events_between(from, to, {}).empty());
  // Two of the three events come back; the one in "gone" stays out. Only the count is checked, so
  // no order is promised.
  EXPECT_EQ(source.events_between(from, to, std::vector<std::string>{"home", "work"}).size(), 2u);
  EXPECT_EQ(source.list_calendars(), (std::vector<CalendarInfo>{{"work", "Work"}, {"home", "Home"}}));
}

TEST(InstantFromSeconds, TruncatesAndFallsBackToNow) {
  // An odd value that no conversion below would produce, so a fallback to it is unmistakable.
  const base::UtcInstant now{1000, 7};
  EXPECT_EQ(instant_from_seconds(12.25, now), (base::UtcInstant{12, 250'000'000}));
  // Negative values go toward zero and lose their fraction: -1.5 gives second -1 with 0
  // nanoseconds, not -2 with half a second.
  EXPECT_EQ(instant_from_seconds(-1.5, now), (base::UtcInstant{-1, 0}));
  // 1e300 fits no 64-bit count of seconds, and converting such a double to an integer is undefined
  // in C++, so the range has to be checked before the cast.
  EXPECT_EQ(instant_from_seconds(1e300, now), now);
  EXPECT_EQ(instant_from_seconds(std::nan(""), now), now);
}

}  // namespace
}  // namespace kelvanto::calendar
