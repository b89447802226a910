// The remote calendar commands through the real program against a private Radicale server and the
// private keyring of calendar-remote/tests/run-with-keyring.sh.
#include <cstdio>
#include <cstdlib>

#include "calendar/calendar_bridge_fixture.hpp"
#include "radicale_server.hpp"

namespace kelvanto::app::testing {
namespace {

// Each id belongs to a note placed in one week of the series: the ordinary meeting, the excluded
// date and the moved instance.
constexpr const char* kBerlinSlot = "01HF7YAT000000000000000031";
constexpr const char* kExdateWeek = "01HF7YAT000000000000000032";
constexpr const char* kMovedSlot = "01HF7YAT000000000000000033";
constexpr const char* kPassword = "s3cret-Pass";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `secret-tool lookup` of the CalDAV item; none when it exits non-zero.
std::optional<std::string> stored_item() {
  // The output is read to its end before pclose, which waits for the command and yields its exit
  // status.
  FILE* pipe =
      ::popen("secret-tool lookup service ing.kelvanto.app.calendar-remote account caldav 2>/dev/null", "r");
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // The status keeps a missing item apart from one stored with empty text. The text is returned
  // untrimmed, since the tests compare it exactly.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A weekly meeting in Berlin with its time zone, an excluded week and a moved instance; the
// description folds inside its Zoom link.
constexpr std::string_view kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kelvanto//test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:weekly@kelvanto.test\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Weekly sync\r\n"
    "DTSTART;TZID=Europe/Berlin:20260105T093000\r\nDTEND;TZID=Europe/Berlin:20260105T100000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20260112T093000\r\n"
    "DESCRIPTION:Join: https://zoom.us/j/98765\r\n 43210?pwd=xyz\r\n"
    "ATTENDEE;CN=\"Lima, Ana\";CUTYPE=INDIVIDUAL:mailto:ana@example.com\r\n"
    "ATTENDEE;CUTYPE=ROOM;CN=Room 4:mailto:room4@example.com\r\n"
    "ATTENDEE:mailto:bo@example.com\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly@kelvanto.test\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Weekly sync (moved)\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260119T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260119T140000\r\nDTEND;TZID=Europe/Berlin:20260119T143000\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Falls on the same day as the first weekly meeting, so it competes for the note of 5 January; the
// test expects the timed meeting to win.
constexpr std::string_view kAllDay =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kelvanto//test//"
    "EN\r\nBEGIN:VEVENT\r\nUID:allday@kelvanto.test\r\n"
    "DTSTAMP:20260101T000000Z\r\nSUMMARY:Offsite\r\nDTSTART;VALUE=DATE:20260105\r\nDTEND;VALUE=DATE:"
    "20260106\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Runs from 08:35 to 08:50 UTC, around the note's 08:40 and closer to it than the weekly meeting
// of 08:30 to 09:00. A match that ignored STATUS could therefore choose it.
constexpr std::string_view kCancelled =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kelvanto//test//"
    "EN\r\nBEGIN:VEVENT\r\nUID:cancelled@kelvanto.test\r\n"
    "DTSTAMP:20260101T000000Z\r\nSUMMARY:Called off\r\nSTATUS:CANCELLED\r\n"
    "DTSTART:20260105T083500Z\r\nDTEND:20260105T085000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// SetUp fills the server and writes the notes, but the program starts only when a test calls
// start_program, so it finds both already in place.
class CalDavBridgeTest : public CalendarBridgeTest {
 protected:
  void SetUp() override {
    // The keyring is reached over this bus, so a missing address ends the set-up before any server
    // is started.
    ASSERT_FALSE(env("DBUS_SESSION_BUS_ADDRESS").empty())
        << "run under calendar-remote/tests/run-with-keyring.sh";
    server = std::make_unique<RadicaleServer>("bar", kPassword);
    // 201 means created. The collections come first because the events below are put inside them.
    ASSERT_EQ(server->make_calendar("/bar/work/", "Work"), 201);
    ASSERT_EQ(server->make_calendar("/bar/team/", "Team"), 201);
    ASSERT_EQ(server->put("/bar/work/weekly.ics", std::string(kSeries)), 201);
    ASSERT_EQ(server->put("/bar/team/allday.ics", std::string(kAllDay)), 201);
    ASSERT_EQ(server->put("/bar/team/cancelled.ics", std::string(kCancelled)), 201);
    // In January Berlin is one hour ahead of UTC, so 08:40 UTC is 09:40 there, inside the meeting
    // of 09:30 to 10:00.
    write_file(note_path("berlin"), calendar_note(kBerlinSlot, "2026-01-05T08:40:00Z"));
    write_file(note_path("exdate"), calendar_note(kExdateWeek, "2026-01-12T08:40:00Z"));
    write_file(note_path("moved"), calendar_note(kMovedSlot, "2026-01-19T13:10:00Z"));
  }
  // The program gets the same bus as secret-tool, so stored_item sees what it stores. The CA file
  // lets it accept the test server's certificate, and trace logging makes the later search for the
  // password cover the most detailed output.
  void start_program() {
    start({{"DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS")},
           {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")},
           {"KELVANTO_TEST_CA_FILE", server->ca_file().string()},
           {"KELVANTO_LOG", "trace"}});
  }
  // The host is a parameter because the tests reach one server both by number and by name, the
  // latter also in capitals.
  std::string endpoint(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server->port()) + path;
  }
  // A reply without an error is returned whole, so a failed comparison prints what came instead.
  std::string error_of(const nlohmann::ordered_json& reply) const {
    return reply.contains("error") ? reply["error"].get<std::string>() : reply.dump();
  }

  std::unique_ptr<RadicaleServer> server;
};

// One session in a fixed order: refused sign-ins, a good one, selection, matching, disconnect.
// Each stage relies on the state left by the one before.
TEST_F(CalDavBridgeTest, ConnectSelectMatchAndDisconnect) {
  start_program();
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "caldav"},
                                                      {"endpoint", endpoint("127.0.0.1", "/bar/")},
                                                      {"username", "bar"},
                                                      {"password", "wrong"}})),
            "calendar provider returned HTTP 401");
  // Credentials the server refused must leave nothing in the keyring.
  EXPECT_EQ(stored_item(), std::nullopt);
  // The password is right, but a user name of three blanks counts as missing, and the error is
  // about configuration rather than an HTTP status.
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "caldav"},
                                                      {"endpoint", endpoint("127.0.0.1", "/")},
                                                      {"username", "   "},
                                                      {"password", kPassword}})),
            "remote calendar not configured: CalDAV username and password");

  // The endpoint is entered with blanks around it, a host in capitals and the path /bar/. The
  // program reports only scheme, lower-case host and port, and the calendar ids below start with
  // that same origin.
  const std::string origin = "https://localhost:" + std::to_string(server->port());
  EXPECT_EQ(ok("calendar_remote_connect", {{"provider", "caldav"},
                                           {"endpoint", " " + endpoint("LOCALHOST", "/bar/") + " "},
                                           {"username", "bar"},
                                           {"password", kPassword}})
                .dump(),
            R"({"available":true,"managed":false,"connected":true,"provider":"caldav","endpoint":")" +
                origin + R"(","account_label":"bar"})");
  EXPECT_EQ(stored_item(), std::string(R"({"username":"bar","password":")") + kPassword + R"("})");
  EXPECT_EQ(ok("calendar_remote_status").dump(),
            R"({"available":true,"managed":false,"connected":true,"provider":"caldav","endpoint":")" +
                origin + R"(","account_label":"bar"})");

  const auto calendars = ok("calendar_remote_calendars");
  ASSERT_EQ(calendars.size(), 2u) << calendars.dump();
  std::vector<std::string> ids;
  for (const auto& calendar : calendars) ids.push_back(calendar["id"]);
  // Titles are looked up by id, so the test does not depend on the order in which the server lists
  // the calendars.
  std::map<std::string, std::string> titles;
  for (const auto& calendar : calendars) titles[calendar["id"]] = calendar["title"];
  EXPECT_EQ(titles[origin + "/bar/work/"], "Work");
  EXPECT_EQ(titles[origin + "/bar/team/"], "Team");
  // A calendar of another account between the two: refused by the server, logged, skipped.
  ids.insert(ids.begin() + 1, origin + "/someone/private/");
  EXPECT_TRUE(ok("set_remote_calendar_selection", {{"calendarIds", ids}}).is_null());
  ok("set_calendar_enabled", {{"enabled", true}});

  // The folded link loses its line break and the one blank after it, so 98765 and 43210 join to
  // 9876543210. Ana is listed by her CN, bo by address for want of one, and the attendee of type
  // ROOM is left out. The all-day and cancelled events of that day are passed over.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kBerlinSlot}}).dump(),
            R"({"applied":true,"context":{"title":"Weekly sync","attendees":["Lima, Ana","bo@example.com"],)"
            R"("source":"CalDAV Calendar"},"meeting_link":{"url":"https://zoom.us/j/9876543210?pwd=xyz",)"
            R"("app":"Zoom"}})");
  // The context must reach the note on disk as well as the reply.
  const std::string header = read_file(note_path("berlin"));
  EXPECT_NE(header.find("CalDAV Calendar"), std::string::npos) << header;
  // 08:40 UTC is 09:40 in Berlin, inside the usual slot, but EXDATE removes that week's meeting.
  // This also shows that the date is compared in the event's time zone.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kExdateWeek}}).dump(), R"({"applied":false})");
  // 13:10 UTC is 14:10 in Berlin, inside the moved instance of 14:00 to 14:30 and well outside the
  // usual 09:30 slot, so only the override can match.
  const auto moved = ok("enrich_note_from_calendar", {{"noteId", kMovedSlot}});
  EXPECT_EQ(moved["context"]["title"], "Weekly sync (moved)") << moved.dump();
  // The matches above succeeded although one selected calendar was refused with a 403. The log
  // comes from another process, hence the wait.
  EXPECT_TRUE(program->wait_for_log(
      "caldav: events read failed for a calendar: calendar provider returned HTTP 403"));

  EXPECT_TRUE(ok("calendar_remote_disconnect").is_null());
  EXPECT_EQ(stored_item(), std::nullopt);
  EXPECT_EQ(ok("calendar_remote_status").dump(),
            R"({"available":true,"managed":false,"connected":false,"provider":null})");
  // Disconnecting also takes the calendar context back out of the note and the remote entry out of
  // the settings, beyond deleting the keyring item.
  EXPECT_EQ(read_file(note_path("berlin")).find("calendar:"), std::string::npos);
  EXPECT_EQ(read_file(settings_file()).find("\"remote\""), std::string::npos);

  // Read last, so it covers the whole session. The second search is for the HTTP Basic header,
  // where the password would stand in base64 and escape the first.
  const std::string log = program->error_output();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("Basic "), std::string::npos);
}

TEST_F(CalDavBridgeTest, WithoutSecretServiceNothingIsStored) {
  if (env("KELVANTO_NO_KEYRING") != "1") GTEST_SKIP() << "needs a bus without a Secret Service";
  start_program();
  // Endpoint and credentials are valid, so only the storage can make this fail. The message shows
  // that deleting the keychain item is the step that fails.
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "caldav"},
                                                      {"endpoint", endpoint("localhost", "/bar/")},
                                                      {"username", "bar"},
                                                      {"password", kPassword}})),
            "secure token storage error: keychain delete failed (OSStatus -25291)");
  EXPECT_EQ(ok("calendar_remote_status")["connected"], false);
  // Searches each regular file under the test's folder, so a fallback that wrote the password
  // there in plain text would be caught.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(kPassword), std::string::npos) << entry.path();
  }
  EXPECT_EQ(program->error_output().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kelvanto::app::testing
