// The calendar commands through the real program against the private evolution-data-server of
// calendar/tests/run-with-eds.sh (fixtures/calendar.ics: a weekly Berlin meeting with an EXDATE
// and a moved instance, an all-day event, and a meeting under way now).
#include <cstdlib>

#include "calendar/calendar_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using ordered_json = nlohmann::ordered_json;

// The ids tie the notes written in SetUp to the noteId arguments of the commands.
constexpr const char* kBerlinSlot = "01HF7YAT000000000000000021";
constexpr const char* kExdateWeek = "01HF7YAT000000000000000022";
constexpr const char* kMovedSlot = "01HF7YAT000000000000000023";

// An unset variable reads as empty, because building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class EdsBridgeTest : public CalendarBridgeTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without the script the tests
    // stop here with this hint.
    ASSERT_FALSE(env("KELVANTO_EDS_CALENDAR_ID").empty()) << "run under calendar/tests/run-with-eds.sh";
    // 10:10 in Berlin on the weekly's first Monday; the EXDATE week; the moved instance's new slot.
    write_file(note_path("berlin"), calendar_note(kBerlinSlot, "2026-01-05T09:10:00Z"));
    // Exactly seven days after the first note and at the same time of day, so a plain weekly
    // repeat would match; only the EXDATE rules it out.
    write_file(note_path("exdate"), calendar_note(kExdateWeek, "2026-01-12T09:10:00Z"));
    // 14:10 in Berlin, four hours later in the day than the other two notes.
    write_file(note_path("moved"), calendar_note(kMovedSlot, "2026-01-19T13:10:00Z"));
  }
  // Kept out of SetUp because one test starts the program without a bus. The fixed TZ keeps local
  // times independent of the machine.
  void start_on_bus() {
    start({{"DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS")},
           {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")},
           {"TZ", "Europe/Berlin"}});
  }
};

TEST_F(EdsBridgeTest, NotesMatchTheMeetingsOfTheSystemCalendar) {
  start_on_bus();
  const std::string id = env("KELVANTO_EDS_CALENDAR_ID");
  EXPECT_EQ(ok("calendar_permission"), "granted");
  EXPECT_EQ(ok("request_calendar_access"), "granted");
  const auto calendars = ok("list_calendars");
  // Compares whole objects, so the entry must have just these two keys, while other calendars may
  // be listed beside it.
  EXPECT_NE(std::ranges::find(calendars, ordered_json{{"id", id}, {"title", "Kelvanto Test"}}),
            calendars.end())
      << calendars.dump();
  select({id});

  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(
      ok("enrich_note_from_calendar", {{"noteId", kBerlinSlot}}).dump(),
      R"({"applied":true,"context":{"title":"Weekly planning","attendees":["Ana Lima","Bo Chen"],)"
      R"("source":"Local macOS calendars"},"meeting_link":{"url":"https://zoom.us/j/123456789?pwd=abc",)"
      R"("app":"Zoom"}})");
  const std::string header = read_file(note_path("berlin"));
  for (const char* text :
       {"calendar:", "title: Weekly planning", "Ana Lima", "Bo Chen", "Local macOS calendars"}) {
    EXPECT_NE(header.find(text), std::string::npos) << text << "\n" << header;
  }
  // The reply carries the meeting link, but the note's file must not.
  EXPECT_EQ(header.find("zoom.us"), std::string::npos) << header;

  // Read before the command, so the comparison afterwards shows that a note without a match keeps
  // its exact content.
  const std::string exdate = read_file(note_path("exdate"));
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kExdateWeek}}).dump(), R"({"applied":false})");
  EXPECT_EQ(read_file(note_path("exdate")), exdate);
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kMovedSlot}})["context"]["title"],
            "Weekly planning (moved)");

  EXPECT_EQ(
      ok("calendar_context_for_now").dump(),
      R"({"applied":true,"context":{"title":"Design review","attendees":["Cleo Park"],)"
      R"("source":"Local macOS calendars"},"meeting_link":{"url":"https://meet.google.com/abc-defg-hij",)"
      R"("app":"Google Meet"}})");
  // Two notes were enriched above, berlin and moved, while exdate stayed as it was. The second
  // call finds nothing left to forget.
  EXPECT_EQ(ok("forget_calendar_data"), 2);
  EXPECT_EQ(ok("forget_calendar_data"), 0);
}

TEST_F(EdsBridgeTest, WithoutASessionBusTheStoreIsUnsupported) {
  // D-Bus clients can also find a session bus through a socket in XDG_RUNTIME_DIR. A fresh, empty
  // folder has none, and the bus address is left out of the variables below.
  const auto runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  start({{"XDG_RUNTIME_DIR", runtime.string()}, {"TZ", "Europe/Berlin"}});
  EXPECT_EQ(ok("calendar_permission"), "unsupported");
  EXPECT_EQ(ok("request_calendar_access"), "unsupported");
  // Listing still succeeds without a store and gives an empty array rather than an error.
  EXPECT_EQ(ok("list_calendars"), ordered_json::array());
}

}  // namespace
}  // namespace kelvanto::app::testing
