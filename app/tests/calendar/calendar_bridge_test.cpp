// The calendar commands and the note enrichment through the real program, on the fake store.
#include "calendar_bridge_fixture.hpp"
#include "kelvanto/base/clock.hpp"

namespace kelvanto::app::testing {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kInMeeting = "01HF7YAT000000000000000011";
constexpr const char* kNoMeeting = "01HF7YAT000000000000000012";
constexpr const char* kBare = "01HF7YAT000000000000000013";
constexpr const char* kEarlier = "01HF7YAT000000000000000014";
constexpr const char* kTranscriptJson =
    R"({"model":"small","source_path":"/rec/audio.flac","source_sample_rate_hz":16000,"source_channels":1,)"
    R"("duration_ms":1000,"created_at":"2026-03-10T14:30:00Z","segments":[{"id":"seg-0","start_ms":0,)"
    R"("end_ms":1000,"text":"hello","speaker":"S1","confidence":0.9}],"machine_hash":"abc"})";

// An RFC 3339 time that many hours from now, with the fraction of the second set to 0. The event
// from in_hours(-1) to in_hours(1) therefore surrounds the moment the test runs.
std::string in_hours(int hours) {
  auto now = base::system_clock().now_utc();
  return base::format_rfc3339({now.seconds + hours * 3600, 0});
}

class FakeCalendarBridgeTest : public CalendarBridgeTest {
 protected:
  void SetUp() override {
    // 14:10 falls inside "Budget review" (14:00 to 15:00) and also inside "Day off", which covers
    // the whole of 10 March, so the match has to choose between two events.
    write_file(note_path("in-meeting"),
               calendar_note(kInMeeting, "2026-03-10T14:10:00Z",
                             "audio: ./in-meeting/audio.flac\ntranscript: ./in-meeting/transcript.json\n"));
    write_file(root() / "meetings/in-meeting/audio.flac", "flac");
    write_file(root() / "meetings/in-meeting/transcript.json", kTranscriptJson);
    // No fixed event touches 12 March. The note already carries a mapping, which lets a test see
    // that a failed match does not erase it.
    write_file(note_path("no-meeting"),
               calendar_note(kNoMeeting, "2026-03-12T20:00:00Z",
                             "calendar:\n  title: Earlier match\n  source: Local macOS calendars\n"));
    // 08:30 falls inside "Quiet sync", an event without attendees, location, notes or link.
    write_file(note_path("bare"), calendar_note(kBare, "2026-03-11T08:30:00Z"));
    // This mapping names another source, and no test enriches the note, so it shows that
    // forgetting also removes mappings this program run did not write.
    write_file(note_path("earlier"), calendar_note(kEarlier, "2026-03-09T08:00:00Z",
                                                   "calendar:\n  title: Old\n  source: Google Calendar\n"));
    // The padded title and the blank attendee check the trimming, and the two links sit in
    // different places: one within the notes text, one in the event's own `url`. Status 0 is
    // reported as not_determined until access is requested, which this store grants.
    const ordered_json store{
        {"os_major", 14},
        {"status", 0},
        {"request", "grant"},
        {"calendars", {{{"id", "work"}, {"title", "Work"}}, {{"id", "home"}, {"title", "Home"}}}},
        {"events",
         {{{"title", "  Budget review "},
           {"calendar_id", "work"},
           {"start", "2026-03-10T14:00:00Z"},
           {"end", "2026-03-10T15:00:00Z"},
           {"attendees", {"Ana Lima", " ", "Bo Chen"}},
           {"location", "Room 4"},
           {"notes", "Join https://us02web.zoom.us/j/42?pwd=x today"}},
          {{"title", "Day off"},
           {"calendar_id", "home"},
           {"start", "2026-03-10T00:00:00Z"},
           {"end", "2026-03-11T00:00:00Z"}},
          {{"title", "Quiet sync"},
           {"calendar_id", "work"},
           {"start", "2026-03-11T08:00:00Z"},
           {"end", "2026-03-11T09:00:00Z"}},
          {{"title", "Design review"},
           {"calendar_id", "work"},
           {"start", in_hours(-1)},
           {"end", in_hours(1)},
           {"url", "https://meet.google.com/abc-defg-hij"}}}}};
    write_file(dir.path() / "store.json", store.dump());
  }
  // A policy file or a changed store has to be written before this call, since the policy path is
  // passed on only if the file exists by then.
  void start_program(std::map<std::string, std::string> more = {}) {
    more.insert({"KELVANTO_TEST_CALENDAR_STORE", (dir.path() / "store.json").string()});
    // Set, the policy file must exist (a missing one is read as everything forced on).
    if (fs::exists(dir.path() / "policy.json")) {
      more.insert({"KELVANTO_MANAGED_POLICY_FILE", (dir.path() / "policy.json").string()});
    }
    start(more);
  }
};

TEST_F(FakeCalendarBridgeTest, AccessCalendarsAndTheSwitches) {
  start_program();
  // Before access is granted the calendar list is an empty array, not an error, although the store
  // already holds two calendars.
  EXPECT_EQ(ok("calendar_permission"), "not_determined");
  EXPECT_EQ(ok("list_calendars"), ordered_json::array());
  EXPECT_EQ(ok("request_calendar_access"), "granted");
  EXPECT_EQ(ok("calendar_permission"), "granted");
  EXPECT_EQ(ok("list_calendars"),
            ordered_json::parse(R"([{"id":"work","title":"Work"},{"id":"home","title":"Home"}])"));

  // Stored as given: order, duplicates and unknown identifiers kept.
  const auto selected = ok("set_calendar_selection", {{"calendarIds", {"work", "gone", "work"}}});
  EXPECT_EQ(selected["calendar"]["calendar_ids"], ordered_json::parse(R"(["work","gone","work"])"));
  EXPECT_EQ(ok("set_calendar_enabled", {{"enabled", true}})["calendar"]["enabled"], true);
  // A value of the wrong type and a missing argument are both refused.
  EXPECT_TRUE(call("set_calendar_enabled", {{"enabled", "yes"}}).contains("error"));
  EXPECT_TRUE(call("set_calendar_selection").contains("error"));
  // Read from disk after the refused calls: the selection was saved, not just echoed in the reply,
  // and the bad calls left it alone.
  EXPECT_EQ(ordered_json::parse(read_file(settings_file()))["calendar"]["calendar_ids"],
            ordered_json::parse(R"(["work","gone","work"])"));
}

TEST_F(FakeCalendarBridgeTest, EnrichingNotesFromTheirMeetings) {
  start_program();
  ok("request_calendar_access");
  // Matching off: nothing read, nothing written.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kInMeeting}}).dump(), R"({"applied":false})");
  // Both calendars are selected so that "Day off" competes for the 14:10 note; with "work" alone
  // there would be nothing to choose.
  select({"work", "home"});

  // Taken before any enrichment with matching on, to compare byte for byte later.
  const std::string before_no_meeting = read_file(note_path("no-meeting"));
  const auto applied = ok("enrich_note_from_calendar", {{"noteId", kInMeeting}});
  // Comparing the dumped text also fixes the key order and shows that no further keys are present.
  // The title has lost its spaces, the blank attendee is gone, and the link ends at the space
  // before "today", keeping its query.
  EXPECT_EQ(applied.dump(),
            R"({"applied":true,"context":{"title":"Budget review","attendees":["Ana Lima","Bo Chen"],)"
            R"("source":"Local macOS calendars"},"meeting_link":{"url":"https://us02web.zoom.us/j/42?pwd=x",)"
            R"("app":"Zoom"}})");
  const std::string note = read_file(note_path("in-meeting"));
  EXPECT_NE(note.find("calendar:"), std::string::npos) << note;
  EXPECT_NE(note.find("Budget review"), std::string::npos) << note;
  EXPECT_NE(note.find("Bo Chen"), std::string::npos) << note;
  EXPECT_NE(note.find("source: Local macOS calendars"), std::string::npos) << note;
  // The meeting link is returned to the caller but not written into the note.
  EXPECT_EQ(note.find("zoom.us"), std::string::npos) << note;
  // The same event again leaves the file as it was.
  ok("enrich_note_from_calendar", {{"noteId", kInMeeting}});
  EXPECT_EQ(read_file(note_path("in-meeting")), note);

  // No meeting: the earlier mapping stays; unknown notes are no error.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kNoMeeting}}).dump(), R"({"applied":false})");
  EXPECT_EQ(read_file(note_path("no-meeting")), before_no_meeting);
  // No note has this identifier.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", "01HF7YAT00000000000000009Z"}}).dump(),
            R"({"applied":false})");
  // Without attendees and link: neither key.
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kBare}}).dump(),
            R"({"applied":true,"context":{"title":"Quiet sync","source":"Local macOS calendars"}})");
  EXPECT_EQ(read_file(note_path("bare")).find("attendees"), std::string::npos);

  // This command takes no note: it matches the current time, so "Design review" is found, with its
  // link taken from `url`.
  EXPECT_EQ(ok("calendar_context_for_now").dump(),
            R"({"applied":true,"context":{"title":"Design review","source":"Local macOS calendars"},)"
            R"("meeting_link":{"url":"https://meet.google.com/abc-defg-hij","app":"Google Meet"}})");

  // Four notes hold a mapping here: "in-meeting" and "bare" from the enrichments above,
  // "no-meeting" and "earlier" from SetUp(). The second call finds none left and returns 0.
  EXPECT_EQ(ok("forget_calendar_data"), 4);
  EXPECT_EQ(ok("forget_calendar_data"), 0);
  EXPECT_EQ(read_file(note_path("bare")).find("calendar:"), std::string::npos);

  // An empty selection reads nothing.
  ok("set_calendar_selection", {{"calendarIds", ordered_json::array()}});
  // Matching is still switched on and "Design review" is still running, so the empty selection
  // alone causes this result.
  EXPECT_EQ(ok("calendar_context_for_now").dump(), R"({"applied":false})");
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kBare}}).dump(), R"({"applied":false})");
}

TEST_F(FakeCalendarBridgeTest, ARerunOfANoteInsideAMeetingWritesItsMapping) {
  start_program();
  ok("request_calendar_access");
  select({"work"});
  EXPECT_EQ(call("rerun_enrichment", {{"noteId", kInMeeting}}), (ordered_json{{"ok", nullptr}}));
  // The reply carries no result of the enrichment, so the test waits for the log line naming this
  // note before it reads the file.
  EXPECT_TRUE(program->wait_for_log(std::string("calendar: enriched note ") + kInMeeting))
      << program->error_output();
  EXPECT_NE(read_file(note_path("in-meeting")).find("Budget review"), std::string::npos);
}

TEST_F(FakeCalendarBridgeTest, TheManagedPolicyKeepsCalendarsOut) {
  // Must come before start_program(), which looks for this file to decide whether to pass the
  // policy on.
  write_file(dir.path() / "policy.json", R"({"disable_calendar_integration": true})");
  // Access granted in the store and matching switched on in the settings, before the policy.
  auto store = nlohmann::json::parse(read_file(dir.path() / "store.json"));
  store["status"] = 3;
  write_file(dir.path() / "store.json", store.dump());
  write_file(settings_file(), R"({"calendar":{"enabled":true,"calendar_ids":["work"]}})");
  start_program();
  // Read after the start, so the comparison below covers just the effect of the commands and not
  // anything the program may write while starting.
  const std::string stored = read_file(settings_file());

  EXPECT_EQ(ok("calendar_permission"), "denied");
  EXPECT_EQ(ok("request_calendar_access"), "denied");
  EXPECT_EQ(ok("list_calendars"), ordered_json::array());
  // Under the policy the two setters do not fail. They answer with the settings in force: matching
  // off, and the stored ["work"] instead of the requested ["home"].
  const auto enabled = ok("set_calendar_enabled", {{"enabled", true}});
  EXPECT_EQ(enabled["calendar"]["enabled"], false);
  const auto selection = ok("set_calendar_selection", {{"calendarIds", {"home"}}});
  EXPECT_EQ(selection["calendar"]["enabled"], false);
  EXPECT_EQ(selection["calendar"]["calendar_ids"], ordered_json::parse(R"(["work"])"));
  // The file still says enabled is true, so the policy overrides the user's choice without
  // rewriting it.
  EXPECT_EQ(read_file(settings_file()), stored);

  EXPECT_EQ(ok("calendar_context_for_now").dump(), R"({"applied":false})");
  EXPECT_EQ(ok("enrich_note_from_calendar", {{"noteId", kInMeeting}}).dump(), R"({"applied":false})");
  // SetUp() gives this note no mapping, so finding none shows that nothing was written.
  EXPECT_EQ(read_file(note_path("in-meeting")).find("calendar:"), std::string::npos);
  // Forgetting ignores the policy.
  EXPECT_EQ(ok("forget_calendar_data"), 2);
}

}  // namespace
}  // namespace kelvanto::app::testing
