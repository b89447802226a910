// The system calendar store on the private evolution-data-server of run-with-eds.sh, seeded from
// fixtures/calendar.ics.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kelvanto/calendar/system_calendar_store.hpp"

namespace kelvanto::calendar {
namespace {

base::UtcInstant at(const char* text) {
  return *base::parse_rfc3339(text);
}

class EdsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Dates and floating times are local: read them in a zone other than UTC.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::unsetenv(kTestCalendarStoreVariable);
    const char* id = std::getenv("KELVANTO_EDS_CALENDAR_ID");
    ASSERT_NE(id, nullptr) << "run under calendar/tests/run-with-eds.sh";
    ids_ = {id};
  }
  std::unique_ptr<CalendarSource> store_ = make_system_calendar_store();
  std::vector<std::string> ids_;
};

TEST_F(EdsStoreTest, ReachableStoreIsGrantedAndListsTheSeededCalendar) {
  EXPECT_EQ(store_->authorization_status(), CalendarAccess::Granted);
  EXPECT_EQ(store_->request_access(), CalendarAccess::Granted);
  const auto calendars = store_->list_calendars();
  EXPECT_NE(std::ranges::find(calendars, CalendarInfo{ids_[0], "Kelvanto Test"}), calendars.end());
}

TEST_F(EdsStoreTest, RecurrencesExceptionsMovedInstancesAndDatesAreExpanded) {
  auto events = store_->events_between(at("2026-01-04T00:00:00Z"), at("2026-01-31T00:00:00Z"), ids_);
  std::ranges::sort(events, {}, &CalendarEvent::start);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : events) got.emplace_back(base::format_rfc3339(e.start), e.title);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"2026-01-04T23:00:00Z", "Offsite day"},              // a date: local midnight
      {"2026-01-05T09:00:00Z", "Weekly planning"},          // 10:00 in Berlin
      {"2026-01-19T13:00:00Z", "Weekly planning (moved)"},  // the 12th is an EXDATE
      {"2026-01-26T09:00:00Z", "Weekly planning"}};
  EXPECT_EQ(got, expected);

  const CalendarEvent& weekly = events[1];
  EXPECT_EQ(base::format_rfc3339(weekly.end), "2026-01-05T10:00:00Z");
  EXPECT_EQ(weekly.calendar_id, ids_[0]);
  // No CN and a blank CN are left out; a name is passed on untrimmed.
  EXPECT_EQ(weekly.attendees, (std::vector<std::string>{"Ana Lima", " Bo Chen"}));
  EXPECT_EQ(weekly.location, "Room 4");
  EXPECT_EQ(weekly.url, std::nullopt);
  ASSERT_TRUE(weekly.notes);
  EXPECT_TRUE(weekly.notes->starts_with("Agenda at https://example.com/agenda."));
  EXPECT_EQ(events[0].attendees, std::vector<std::string>{});
  EXPECT_EQ(events[0].location, std::nullopt);
}

TEST_F(EdsStoreTest, EventAtPicksTheMeetingUnderWay) {
  auto weekly = store_->event_at(at("2026-01-05T09:30:00Z"), ids_);
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->title, "Weekly planning");  // the timed meeting beats the all-day event
  EXPECT_FALSE(store_->event_at(at("2026-01-12T09:30:00Z"), ids_));
  auto moved = store_->event_at(at("2026-01-19T13:30:00Z"), ids_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->title, "Weekly planning (moved)");
  EXPECT_FALSE(store_->event_at(at("2026-01-19T09:30:00Z"), ids_));
}

TEST_F(EdsStoreTest, UnknownOrNoCalendarsReadNothing) {
  const std::vector<std::string> unknown{"no-such-calendar"};
  EXPECT_TRUE(
      store_->events_between(at("2026-01-04T00:00:00Z"), at("2026-01-31T00:00:00Z"), unknown).empty());
  EXPECT_TRUE(store_->events_between(at("2026-01-04T00:00:00Z"), at("2026-01-31T00:00:00Z"), {}).empty());
}

}  // namespace
}  // namespace kelvanto::calendar

namespace kelvanto::calendar {
namespace {

// Whether every thread of the process is stopped.
bool all_threads_stopped(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
  }
  return !error;
}

// A registry that holds its bus name but never answers (stopped): the call gives up in seconds
// rather than after D-Bus's 25 s, and the store reads as unusable.
TEST(EdsSilentRegistry, EndsTheCallInSeconds) {
  const char* pid_text = std::getenv("KELVANTO_EDS_REGISTRY_PID");
  ASSERT_NE(pid_text, nullptr) << "run under calendar/tests/run-with-eds.sh";
  const pid_t registry = static_cast<pid_t>(std::atoi(pid_text));
  ASSERT_EQ(::kill(registry, SIGSTOP), 0);
  // The stop is delivered to one thread, which stops the others when it next runs; until then,
  // on a busy machine, the registry's bus thread can still answer.
  const auto stop_sent = std::chrono::steady_clock::now();
  while (!all_threads_stopped(registry)) {
    ASSERT_LT(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(30))
        << "the registry never stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto started = std::chrono::steady_clock::now();
  const CalendarAccess access = make_system_calendar_store()->authorization_status();
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(registry, SIGCONT);
  EXPECT_EQ(access, CalendarAccess::Unsupported);
  EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelvanto::calendar
