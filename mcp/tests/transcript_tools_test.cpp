// The transcript segments tool through the real server: filters, ids, the 500-segment cut, and
// transcripts that are missing, broken or outside the vault.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Calls get_transcript_segments on a server process and checks which segments come back, under
// which ids, and which message a failure gives. The TranscriptTools cases share the layout of one
// fixture vault, where the meeting kWeekly has five segments. The last test builds its own vault
// with write_note and transcript_json to control the segment counts and where the files lie. It
// writes those files before it starts the server, so that the start-up scan finds them.
const std::string kWeekly = "01JNKQ8Y9X2V3W4T5R6P7M8N9A";

// Keeps the order of the reply. at() throws if "segments" is missing, so callers check is_error
// first.
std::vector<std::string> segment_ids(const ToolReply& reply) {
  std::vector<std::string> ids;
  for (const auto& segment : reply.value.at("segments")) ids.push_back(segment.at("segment_id"));
  return ids;
}

// Segment i runs from i to i + 1 ms and carries no id of its own, so the ids the server returns
// for it come from its position, such as "seg-0499" for i = 499.
std::string transcript_json(std::size_t segments) {
  Json document{
      {"model", "base.en"},       {"source_path", "audio.flac"}, {"source_sample_rate_hz", 16000},
      {"source_channels", 1},     {"duration_ms", segments},     {"created_at", "2025-01-01T00:00:00Z"},
      {"segments", Json::array()}};
  for (std::size_t i = 0; i < segments; ++i)
    document["segments"].push_back({{"start_ms", i}, {"end_ms", i + 1}, {"text", "word"}, {"speaker", "S"}});
  return document.dump();
}

// A note in meetings/ whose header names `transcript`.
void write_note(const std::filesystem::path& vault, const std::string& id, const std::string& transcript) {
  // The transcript path is relative to the note's own folder: "./X/transcript.json" in
  // meetings/X.md means meetings/X/transcript.json.
  write_file(vault / "meetings" / (id + ".md"), "---\nid: " + id +
                                                    "\ntitle: T\nstarted_at: 2025-01-01T00:00:00Z\n" +
                                                    "transcript: " + transcript + "\n---\n");
}

class TranscriptTools : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = copy_fixture_vault("tools-vault", temp_.path());
    server_ = std::make_unique<ToolServer>(temp_.path(), vault_);
  }
  // Takes its arguments by value, since it sets meeting_id in them, replacing one that was given.
  ToolReply segments(Json arguments) {
    arguments["meeting_id"] = kWeekly;
    return server_->call("get_transcript_segments", arguments);
  }

  TempDir temp_;
  std::filesystem::path vault_;
  // Declared last and so destroyed first: the server ends before its vault directory goes.
  std::unique_ptr<ToolServer> server_;
};

TEST_F(TranscriptTools, SegmentsComeWithStableIdsAndExactFields) {
  // The id may have blanks around it and the kelvanto:meeting/ prefix. The speaker filter ignores
  // case and matches part of either field: "ANA" finds the speaker_name "Ana Souza" and the
  // speaker "banana". The unknown argument is ignored.
  ToolReply reply = server_->call(
      "get_transcript_segments",
      {{"meeting_id", "  kelvanto:meeting/" + kWeekly + " "}, {"speaker", "ANA"}, {"ignored", true}});
  ASSERT_FALSE(reply.is_error) << reply.text;
  // 0.8999999761581421 is what 0.9 becomes when held in a 32-bit float and printed as a double.
  // The second segment lacks confidence and speaker_name, and they are left out, not sent as null.
  EXPECT_EQ(
      reply.text,
      R"({"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9A","ok":true,"segments":[)"
      R"({"confidence":0.8999999761581421,"end_ms":1000,"segment_id":"seg-0000","speaker":"SPEAKER_00",)"
      R"("speaker_name":"Ana Souza","start_ms":0,"text":"Welcome."},)"
      R"({"end_ms":999,"segment_id":"a1","speaker":"banana","start_ms":0,"text":"Hi."}],"truncated":false})");
}

TEST_F(TranscriptTools, SpeakerAndWindowFiltersCompose) {
  struct Case {
    Json arguments;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {"seg-0000", "a1", "s2", "seg-0003", "s4"};
  // A segment stays if its end is at or after start and its start is at or before end, so touching
  // the window is enough. With start 1000, seg-0000 (0 to 1000) stays and a1 (0 to 999) goes. The
  // reversed window 600 to 400 still keeps both, since they begin before 400 and end after 600.
  // Values of the wrong kind (a negative number, a fraction, a string, null, or 1e3, which parses
  // as floating point) count as not given. An empty speaker does not: s2 drops out.
  const std::vector<Case> cases = {
      {Json::object(), all},
      {{{"speaker", ""}}, {"seg-0000", "a1", "seg-0003", "s4"}},
      {{{"speaker", "bruno"}}, {"seg-0003"}},
      {{{"speaker", 7}}, all},
      {{{"start", 1000}}, {"seg-0000", "s2", "seg-0003"}},
      {{{"end", 1000}}, {"seg-0000", "a1", "s2", "s4"}},
      {{{"start", 600}, {"end", 400}}, {"seg-0000", "a1"}},
      {{{"start", -5}}, all},
      {{{"start", 1.5}}, all},
      {{{"start", "100"}}, all},
      {{{"end", Json::parse("1e3")}}, all},
      {{{"start", nullptr}}, all},
      {{{"speaker", "speaker_0"}, {"start", 501}}, {"seg-0000"}},
  };
  for (const auto& c : cases) {
    ToolReply reply = segments(c.arguments);
    ASSERT_FALSE(reply.is_error) << c.arguments << reply.text;
    EXPECT_EQ(segment_ids(reply), c.ids) << c.arguments;
  }
}

TEST_F(TranscriptTools, FailuresNameTheMeeting) {
  struct Case {
    Json arguments;
    std::string message;
  };
  // The prefix is matched with its case, so the upper-case form is looked up and quoted whole,
  // while a bare prefix leaves an empty id. An unknown meeting and a known one without a
  // transcript get different messages.
  const std::vector<Case> cases = {
      {Json::object(), R"(missing string argument "meeting_id")"},
      {{{"meeting_id", 1}}, R"(missing string argument "meeting_id")"},
      {{{"meeting_id", "KELVANTO:MEETING/" + kWeekly}},
       "no meeting with id \"KELVANTO:MEETING/" + kWeekly + "\""},
      {{{"meeting_id", "kelvanto:meeting/"}}, R"(no meeting with id "")"},
      {{{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M8N9B"}},
       R"(meeting "01JNKQ8Y9X2V3W4T5R6P7M8N9B" has no transcript)"},
      {{{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M8N9C"}},
       R"(meeting "01JNKQ8Y9X2V3W4T5R6P7M8N9C" has no transcript)"},
  };
  for (const auto& c : cases) {
    ToolReply reply = server_->call("get_transcript_segments", c.arguments);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.value, failure(c.message)) << c.arguments;
  }
  // Arguments that aren't an object give the same message as an object without meeting_id.
  EXPECT_EQ(server_->call("get_transcript_segments", Json("x")).value,
            failure(R"(missing string argument "meeting_id")"));
  // A transcript that exists but is cut short is a read error with its position, not "has no
  // transcript".
  ToolReply broken = server_->call("get_transcript_segments", {{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M8N9D"}});
  EXPECT_TRUE(broken.is_error);
  EXPECT_EQ(broken.value["error"],
            "transcript read error: json: EOF while parsing a list at line 1 column 34");
}

TEST(TranscriptCut, AtMost500SegmentsAndLinksOutOfTheVaultAreNotFollowed) {
  TempDir temp;
  auto vault = temp.path() / "vault";
  // One transcript just over the limit and one exactly at it.
  for (auto [id, count] :
       {std::pair{"01JNKQ8Y9X2V3W4T5R6P7M0501", 501}, std::pair{"01JNKQ8Y9X2V3W4T5R6P7M0500", 500}}) {
    write_note(vault, id, std::string("./") + id + "/transcript.json");
    write_file(vault / "meetings" / id / "transcript.json", transcript_json(count));
  }
  // A well-formed transcript, so the refusals at the end can't be put down to its contents.
  write_file(temp.path() / "elsewhere" / "transcript.json", transcript_json(1));
  std::filesystem::create_directory_symlink(temp.path() / "elsewhere", vault / "meetings" / "linked");
  // This path stays inside the vault as text and leaves it through the linked directory; the next
  // note names the outside file directly by its absolute path.
  write_note(vault, "01JNKQ8Y9X2V3W4T5R6P7MLINK", "./linked/transcript.json");
  write_note(vault, "01JNKQ8Y9X2V3W4T5R6P7MABS0", (temp.path() / "elsewhere" / "transcript.json").string());
  ToolServer server(temp.path(), vault);

  ToolReply over = server.call("get_transcript_segments", {{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M0501"}});
  EXPECT_EQ(over.value["segments"].size(), 500u);
  EXPECT_EQ(over.value["truncated"], true);
  // The first 500 segments are kept in order, so the last one served is number 499.
  EXPECT_EQ(over.value["segments"][499]["segment_id"], "seg-0499");
  ToolReply exact = server.call("get_transcript_segments", {{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M0500"}});
  EXPECT_EQ(exact.value["segments"].size(), 500u);
  // At exactly 500 nothing was left out, so truncated means that segments are missing, not that
  // the limit was reached.
  EXPECT_EQ(exact.value["truncated"], false);
  // The filter runs before the cut. The file has 501 segments, but none match, so truncated is
  // false.
  ToolReply none = server.call("get_transcript_segments",
                               {{"meeting_id", "01JNKQ8Y9X2V3W4T5R6P7M0501"}, {"speaker", "nobody"}});
  EXPECT_EQ(
      none.text,
      R"({"meeting_id":"kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M0501","ok":true,"segments":[],"truncated":false})");
  // The meeting read has no cut.
  EXPECT_EQ(
      server.call("get_meeting", Json{{"id", "01JNKQ8Y9X2V3W4T5R6P7M0501"}, {"include_transcript", true}})
          .value["transcript_segments"]
          .size(),
      501u);

  // Both ways out of the vault look to the caller like a meeting without a transcript, and the
  // message says nothing about the outside path.
  for (std::string id : {"01JNKQ8Y9X2V3W4T5R6P7MLINK", "01JNKQ8Y9X2V3W4T5R6P7MABS0"}) {
    EXPECT_EQ(server.call("get_transcript_segments", {{"meeting_id", id}}).value,
              failure("meeting \"" + id + "\" has no transcript"));
  }
}

}  // namespace
}  // namespace kelvanto::mcp::testing
