// Meeting search, meeting reads and the decision list, through the real server on a fixture vault.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Asks a real server about a copy of the fixture vault and compares its replies, many of them byte
// for byte. The MeetingTools tests share one server, started once for the suite, and only read
// through it; the warm-start and limit tests run servers of their own. Replies are mostly reduced
// to bare meeting ids with ids_of. The last letters of these ids do not follow time: newest first,
// the order is kNext, kHalf, kLate, kWeekly, kPrevious.
const std::string kWeekly = "01JNKQ8Y9X2V3W4T5R6P7M8N9A";
const std::string kLate = "01JNKQ8Y9X2V3W4T5R6P7M8N9B";
const std::string kPrevious = "01JNKQ8Y9X2V3W4T5R6P7M8N9C";
const std::string kNext = "01JNKQ8Y9X2V3W4T5R6P7M8N9D";
const std::string kHalf = "01JNKQ8Y9X2V3W4T5R6P7M8N9E";

// The prefix "kelvanto:meeting/" is 17 characters long, so the rest is the bare id. An error reply
// has no such list and at would throw, which is why callers check is_error first.
std::vector<std::string> ids_of(const Json& rows, const std::string& key = "meetings") {
  std::vector<std::string> ids;
  for (const auto& row : rows.at(key)) ids.push_back(row.at("meeting_id").get<std::string>().substr(17));
  return ids;
}

// The first search of a server on a warm index answers beside the start-up rescan. A note whose
// file went while no program ran is one that rescan has yet to remove: it is never found.
TEST(MeetingSearch, RightAfterAWarmStartANoteDeletedBeforeItIsNotFound) {
  TempDir temp;
  const auto vault = copy_fixture_vault("tools-vault", temp.path());
  // Both servers get the same data directory, so the second starts on the index that the first one
  // built.
  const std::vector<std::string> data{"--data-dir", (temp.path() / "data").string()};
  {
    ToolServer first(temp.path(), vault, Access{}, data);
    ToolReply found = first.call("search_meetings", {{"query", "weekly"}});
    ASSERT_FALSE(found.is_error) << found.text;
    ASSERT_EQ(ids_of(found.value), std::vector<std::string>{kWeekly});
    // The first server must have ended before the note is removed, or it could still take the
    // deletion into the index.
    ASSERT_EQ(first.finish().status, 0);
  }
  std::filesystem::remove(vault / "meetings" / "2025-03-04T0930-weekly.md");
  ToolServer second(temp.path(), vault, Access{}, data);
  ToolReply found = second.call("search_meetings", {{"query", "weekly"}});
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_EQ(ids_of(found.value), std::vector<std::string>{});
  // The other note is still found, so the empty answer above does not come from an empty index.
  EXPECT_EQ(ids_of(second.call("search_meetings", {{"query", "late"}}).value),
            std::vector<std::string>{kLate});
}

class MeetingTools : public SharedToolServerSuite {
 protected:
  // The outside transcript is written before the server starts. Its text "secret" is the mark a
  // later test looks for in replies.
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>();
    auto vault = copy_fixture_vault("tools-vault", temp_->path());
    // A valid transcript outside the vault that one note's header points at.
    write_file(
        temp_->path() / "outside.json",
        R"({"model":"m","source_path":"a","source_sample_rate_hz":1,"source_channels":1,)"
        R"("duration_ms":1,"created_at":"2025-01-01T00:00:00Z","segments":[{"start_ms":0,"end_ms":1,"text":"secret"}]})");
    server_ = std::make_unique<ToolServer>(temp_->path(), vault);
  }
};

TEST_F(MeetingTools, SearchListsNewestFirstWithRowsOfTheIndex) {
  ToolReply all = call("search_meetings", Json::object());
  ASSERT_FALSE(all.is_error) << all.text;
  // kHalf starts at 23:59:59.500 and kLate at 23:59:59, so half a second decides their order.
  EXPECT_EQ(ids_of(all.value), (std::vector<std::string>{kNext, kHalf, kLate, kWeekly, kPrevious}));
  // The JSON library sorts object keys by name, so a row can be compared as text. Times come out
  // with +00:00, and with milliseconds only where there are some.
  EXPECT_EQ(
      all.value["meetings"][3].dump(),
      R"({"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9A","participants":["Ana Souza","Bruno Lima"],)"
      R"("path":"meetings/2025-03-04T0930-weekly.md","started_at":"2025-03-04T09:30:00+00:00",)"
      R"("tags":["Pricing","roadmap"],"title":"Weekly sync"})");
  // Without indexed participants and tags the row has just four keys.
  EXPECT_EQ(
      all.value["meetings"][4].dump(),
      R"({"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9C","path":"meetings/2025-03-03T2359-prev.md",)"
      R"("started_at":"2025-03-03T23:59:59+00:00","title":"Previous day"})");
  EXPECT_EQ(all.value["meetings"][1]["started_at"], "2025-03-04T23:59:59.500+00:00");
  // Arguments that are not an object count as none, and a blank query lists everything.
  EXPECT_EQ(call("search_meetings", Json::array()).value, all.value);
  EXPECT_EQ(call("search_meetings", Json{{"query", " \t "}}).value, all.value);
}

// Both ends of a range are included: 11:30:00+02:00 is 09:30:00Z, the very start of kWeekly, and
// one second later drops it. A bare date as the upper end still takes in kLate at 23:59:59 but not
// kHalf, half a second after it. A range turned round finds nothing, and a number in place of a
// date is ignored.
TEST_F(MeetingTools, SearchFiltersByTextDatesAndPeople) {
  struct Case {
    Json arguments;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{{"query", "tier"}}, {kWeekly}},
      {{{"query", "???"}}, {}},
      {{{"from", "2025-03-04"}, {"to", " 2025-03-04 "}}, {kLate, kWeekly}},
      {{{"from", "2025-03-04T11:30:00+02:00"}}, {kNext, kHalf, kLate, kWeekly}},
      {{{"from", "2025-03-04T11:30:01+02:00"}}, {kNext, kHalf, kLate}},
      {{{"from", "2025-03-04T11:29:59+02:00"}, {"to", "2025-03-04T09:30:00Z"}}, {kWeekly}},
      {{{"from", "2025-03-05"}, {"to", "2025-03-04"}}, {}},
      {{{"from", 20250304}}, {kNext, kHalf, kLate, kWeekly, kPrevious}},
      {{{"people", {"ANA"}}}, {kLate, kWeekly}},
      {{{"people", {""}}}, {kNext, kLate, kWeekly}},
      {{{"people", Json::array()}}, {kNext, kHalf, kLate, kWeekly, kPrevious}},
      {{{"people", {1, 2}}}, {kNext, kHalf, kLate, kWeekly, kPrevious}},
      {{{"people", {"carla", "bruno"}}, {"limit", 1}}, {kNext}},
      {{{"query", "tier"}, {"to", "2025-03-01"}}, {}},
  };
  for (const auto& c : cases) {
    ToolReply reply = call("search_meetings", c.arguments);
    ASSERT_FALSE(reply.is_error) << c.arguments << reply.text;
    EXPECT_EQ(ids_of(reply.value), c.ids) << c.arguments;
  }
  // Text that is no date is an error, where a number was ignored. The message quotes the trimmed
  // value, and with both ends bad it names "from".
  EXPECT_EQ(call("search_meetings", {{"from", "04/03/2025"}}).value,
            failure(R"("04/03/2025" is not YYYY-MM-DD or RFC3339)"));
  EXPECT_EQ(call("list_decisions", {{"from", " March "}, {"to", "never"}}).value,
            failure(R"("March" is not YYYY-MM-DD or RFC3339)"));
}

TEST_F(MeetingTools, GetMeetingReadsTheIndexRowAndTheNoteHeader) {
  // Spaces and line ends around the id are dropped, and so is the prefix.
  ToolReply weekly = call("get_meeting", {{"id", " kelvanto:meeting/" + kWeekly + "\n"},
                                          {"include_audio_path", true},
                                          {"include_transcript", true}});
  ASSERT_FALSE(weekly.is_error) << weekly.text;
  // The whole reply is fixed as text. Segments keep the order of the file, so the last one may
  // start at 0 again, and seg-0003 is the fourth counted from zero. 0.9 held as a 32-bit float
  // prints as 0.8999999761581421. A null confidence stays in the reply, while an absent one gives
  // no key.
  EXPECT_EQ(
      weekly.text,
      R"({"action_items":[{"text":"Send the deck"},{"due_date":"2025-03-07","owner":"Ana","text":"Draft the tier table"},)"
      R"({"done":true,"status":"completed","text":"Book the room"},{"status":"deferred","text":"Review churn"},)"
      R"({"done":true,"status":"completed","text":"Fix the build"},{"due":"next week","text":"Call the bank"},{"text":""}],)"
      R"("audio_path":"meetings/2025-03-04T0930-weekly/audio.flac",)"
      R"("chapters":[{"color":"blue","end_ms":1500,"end_segment_id":"s2","id":"chapter-seg-0000","source":"model",)"
      R"("start_ms":0,"start_segment_id":"seg-0000","title":"Opening"}],)"
      R"("decisions":["Tiers replace seats",""],"ended_at":"2025-03-04T10:15:00.250+00:00","has_transcript":true,)"
      R"("meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9A","my_notes":"  Ask about the discount.","ok":true,)"
      R"("participants":["Ana Souza","Bruno Lima"],"path":"meetings/2025-03-04T0930-weekly.md",)"
      R"("processing_status":"complete","started_at":"2025-03-04T09:30:00+00:00","summary":"  Pricing moves to tiers.  ",)"
      R"("tags":["Pricing","roadmap"],"title":"Weekly sync","transcript_segments":[)"
      R"({"confidence":0.8999999761581421,"end_ms":1000,"segment_id":"seg-0000","speaker":"SPEAKER_00","speaker_name":"Ana Souza","start_ms":0,"text":"Welcome."},)"
      R"({"end_ms":999,"segment_id":"a1","speaker":"banana","start_ms":0,"text":"Hi."},)"
      R"({"end_ms":1500,"segment_id":"s2","start_ms":1000,"text":"Nobody said this."},)"
      R"({"end_ms":1500,"segment_id":"seg-0003","speaker_name":"Bruno Lima","start_ms":1001,"text":"Tiers then."},)"
      R"({"confidence":null,"end_ms":500,"segment_id":"s4","speaker":"SPEAKER_01","start_ms":0,"text":"Loud."}]})");

  // Only a JSON true switches an option on; the string "true" does not.
  Json plain = call("get_meeting", {{"id", kWeekly}, {"include_audio_path", "true"}}).value;
  EXPECT_FALSE(plain.contains("audio_path"));
  EXPECT_FALSE(plain.contains("transcript_segments"));
  EXPECT_EQ(plain["action_items"], weekly.value["action_items"]);

  // Shapes that do not fit give empty values; a placeholder summary is no summary; empty My notes
  // give no key; a missing transcript file adds nothing while the index still names it.
  EXPECT_EQ(
      call("get_meeting", {{"id", kLate}, {"include_transcript", true}, {"include_audio_path", true}}).text,
      R"({"action_items":[],"chapters":[],"decisions":["Keep the late slot","Invite finance"],)"
      R"("has_transcript":true,"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9B","ok":true,)"
      R"("participants":["Banana Inc"],"path":"meetings/2025-03-04T2359-late.md",)"
      R"("started_at":"2025-03-04T23:59:59+00:00","summary":"","tags":[" Roadmap"],"title":"Late call"})");
  Json previous = call("get_meeting", {{"id", kPrevious}}).value;
  // Lists without entries come as empty arrays, so a client can rely on the keys.
  EXPECT_EQ(previous["decisions"], Json::array());
  EXPECT_EQ(previous["chapters"], Json::array());
  EXPECT_EQ(previous["has_transcript"], false);
  Json next = call("get_meeting", {{"id", kNext}, {"include_transcript", true}}).value;
  // A transcript that breaks off is reported in a key of its own, and the rest of the meeting is
  // still delivered with ok true.
  EXPECT_TRUE(next["transcript_error"].get<std::string>().starts_with("transcript read error: json: EOF"));
  EXPECT_EQ(next["ok"], true);
}

TEST_F(MeetingTools, HeaderReferencesLeadingOutOfTheVaultAreTreatedAsAbsent) {
  // Both options are asked for, so the missing keys can only come from the references themselves.
  ToolReply half =
      call("get_meeting", {{"id", kHalf}, {"include_transcript", true}, {"include_audio_path", true}});
  ASSERT_FALSE(half.is_error) << half.text;
  EXPECT_FALSE(half.value.contains("audio_path"));
  EXPECT_FALSE(half.value.contains("transcript_segments"));
  EXPECT_EQ(half.text.find("secret"), std::string::npos);
  // The answer is the one for a meeting without a transcript and says nothing about the path.
  EXPECT_EQ(call("get_transcript_segments", {{"meeting_id", kHalf}}).value,
            failure("meeting \"" + kHalf + "\" has no transcript"));
}

TEST_F(MeetingTools, MeetingIdsAreNormalisedButNotGuessed) {
  struct Case {
    Json arguments;
    Json reply;
  };
  // The prefix is matched in lower case only, so an upper-case one stays part of the id. The zero
  // byte is built with std::string(1, '\0') because a literal would end there. The id must not be
  // cut at that byte, or it would become the valid kWeekly.
  const std::vector<Case> cases = {
      {{{"id", "KELVANTO:MEETING/" + kWeekly}},
       failure("no meeting with id \"KELVANTO:MEETING/" + kWeekly + "\"")},
      {{{"id", "kelvanto:meeting/"}}, failure("no meeting with id \"\"")},
      {{{"id", kWeekly + std::string(1, '\0') + "/../x"}},
       failure("no meeting with id \"" + kWeekly + std::string(1, '\0') + "/../x\"")},
      {{{"id", 5}}, failure("missing string argument \"id\"")},
      {Json::array({kWeekly}), failure("missing string argument \"id\"")},
  };
  for (const auto& c : cases) {
    ToolReply reply = call("get_meeting", c.arguments);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.value, c.reply) << c.arguments;
  }
}

TEST_F(MeetingTools, DecisionsAcrossMeetingsNewestFirstInHeaderOrder) {
  ToolReply all = call("list_decisions", Json::object());
  ASSERT_FALSE(all.is_error) << all.text;
  // There is one row per decision, so kLate and kWeekly appear twice, and meetings without
  // decisions are left out.
  EXPECT_EQ(ids_of(all.value, "decisions"),
            (std::vector<std::string>{kNext, kLate, kLate, kWeekly, kWeekly}));
  EXPECT_EQ(
      all.value["decisions"][1].dump(),
      R"({"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9B","started_at":"2025-03-04T23:59:59+00:00",)"
      R"("text":"Keep the late slot","title":"Late call"})");
  // An empty decision in the header keeps its row.
  EXPECT_EQ(all.value["decisions"][4]["text"], "");
  EXPECT_EQ(ids_of(call("list_decisions", {{"people", {"bruno"}}}).value, "decisions"),
            (std::vector<std::string>{kWeekly, kWeekly}));
}

TEST(MeetingSearchLimits, LimitIsClampedAndOddValuesMeanTheDefault) {
  TempDir temp;
  auto vault = temp.path() / "vault";
  // 120 notes, one minute apart, are more than the highest limit, so the cap of 100 can be told
  // from the end of the data. Note 119 starts at 01:59.
  for (int i = 0; i < 120; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2025-01-01T%02d%02d-n.md", i / 60, i % 60);
    char header[200];
    // Four padded digits bring each id to 26 characters, the length of the fixture's ids.
    std::snprintf(
        header, sizeof header,
        "---\nid: 01JNKQ8Y9X2V3W4T5R6P7M%04d\ntitle: N%d\nstarted_at: 2025-01-01T%02d:%02d:00Z\n---\n", i, i,
        i / 60, i % 60);
    write_file(vault / "meetings" / name, header);
  }
  ToolServer server(temp.path(), vault);
  auto rows = [&](const Json& arguments) {
    return server.call("search_meetings", arguments).value["meetings"].size();
  };
  EXPECT_EQ(rows(Json::object()), 25u);
  EXPECT_EQ(rows({{"limit", 0}}), 1u);
  EXPECT_EQ(rows({{"limit", 500}}), 100u);
  EXPECT_EQ(rows({{"limit", 40}}), 40u);
  // A negative number, a fraction form, an exponent or a string is not clamped but ignored: 2.0
  // gives 25 rows and not 2.
  for (const Json& odd : {Json(-1), Json(2.0), Json::parse("1e1"), Json("10")}) {
    EXPECT_EQ(rows({{"limit", odd}}), 25u) << odd;
  }
  // The newest note comes first, so a limit of 1 leaves the last one written, N119.
  EXPECT_EQ(server.call("search_meetings", {{"limit", 1}}).value["meetings"][0]["title"], "N119");
}

}  // namespace
}  // namespace kelvanto::mcp::testing
