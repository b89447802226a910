// The prompt windows' commands in the real program, with a recording client of the private sound
// server as the meeting and real recordings started and stopped through the answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_harness.hpp"
#include "recording_clients.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::recorder;
using testing::TempDir;

// Exact reply text, key order included, which is why it is compared with replies fetched through
// invoke_ordered.
constexpr std::string_view kZoomPrompt =
    R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.70000005,"instance_id":0})";
// Unlike the start prompt it carries no bundle id or confidence, but a time of 10000 ms, ten
// seconds.
constexpr std::string_view kZoomEndPrompt =
    R"({"platform":"zoom","app_label":"Zoom","instance_id":0,"auto_stop_after_ms":10000})";

// Matches the whole "event: name" line. The closing newline keeps a longer name with the same
// beginning from counting, and the prefix keeps out a name that merely appears in a payload.
std::size_t count_events(const std::string& text, std::string_view name) {
  const std::string marker = "event: " + std::string(name) + "\n";
  std::size_t count = 0;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++count;
  return count;
}

// Holds the private directories of one test and turns command replies into text that can be
// compared.
class PromptCommandsBridgeTest : public ::testing::Test {
 protected:
  ProgramEnvironment environment() const {
    ProgramEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                            {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                            {"HOME", (dir.path() / "home").string()},
                            {"KELVANTO_LOG", "info,kelvanto=debug"}},
                           std::nullopt};
    // Unset variables are left out, since a null can't become a std::string; the set ones lead the
    // program to the daemon the recorder uses.
    for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  // The reply's value as the program wrote it.
  static std::string ok_text(const Program& program, const std::string& command,
                             const std::string& args = "{}") {
    const auto reply = program.invoke_ordered(command, args);
    // A refusal comes back as text starting with "error: ", so a comparison fails and shows the
    // reply. The contains() check must come first, because indexing a const JSON object needs the
    // key to exist.
    return reply.contains("ok") ? reply["ok"].dump() : "error: " + reply.dump();
  }

  TempDir dir;
};

// Walks one program through a whole meeting. The steps build on each other: the prompt left
// pending by the refusals is answered during a recording, and that recording is then stopped
// through the end prompt.
TEST_F(PromptCommandsBridgeTest, AnsweringTheStartAndEndPromptsStartsAndStopsOneRecording) {
  Program program(environment());
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  ASSERT_TRUE(program.wait_for_log("detection watcher started")) << program.error_output();
  ASSERT_TRUE(program.invoke("acknowledge_recording_consent").contains("ok"));
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  // The baseline: with nothing pending, both queries succeed with a JSON null, which dumps as
  // "null".
  EXPECT_EQ(ok_text(program, "current_meeting_prompt"), "null");
  EXPECT_EQ(ok_text(program, "current_meeting_end_prompt"), "null");

  auto zoom = recorder({"application.process.binary=zoom"});
  ASSERT_TRUE(events.wait_event("meeting:detected", 60s).has_value()) << program.error_output();
  EXPECT_EQ(ok_text(program, "current_meeting_prompt"), kZoomPrompt);
  // Reading leaves the prompt in place.
  EXPECT_EQ(ok_text(program, "current_meeting_prompt"), kZoomPrompt);

  // Refused before anything changes: the prompt stays pending and nothing records.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"record": true})", "command dismiss_meeting_prompt missing required key instanceId"},
      {R"({"instanceId": -1, "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 0.5, "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 0.0, "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 1e0, "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": "0", "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 18446744073709551616, "record": true})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 0})", "command dismiss_meeting_prompt missing required key record"},
      {R"({"instanceId": 0, "record": 1})", "invalid args `record` for command `dismiss_meeting_prompt`"},
      {R"({"instanceId": 0, "record": "true"})",
       "invalid args `record` for command `dismiss_meeting_prompt`"},
      // The key is read first: both bad names the id.
      {R"({"instanceId": null, "record": null})",
       "invalid args `instanceId` for command `dismiss_meeting_prompt`"},
  };
  // The ids 0.0 and 1e0 are refused although their values are whole, and 18446744073709551616 is
  // 2^64, one more than 64 unsigned bits hold. Only the beginning of a message is compared, so the
  // details after it may vary.
  for (const auto& [args, message] : refused) {
    const auto reply = program.invoke("dismiss_meeting_prompt", args);
    ASSERT_TRUE(reply.contains("error")) << args;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(message)) << args << " → " << reply.dump();
  }
  // The end prompt's command must refuse a wrong type as well, here even with no end prompt
  // pending.
  EXPECT_TRUE(
      program.invoke("dismiss_meeting_end_prompt", R"({"instanceId": 0, "stop": "yes"})").contains("error"));
  EXPECT_EQ(ok_text(program, "current_meeting_prompt"), kZoomPrompt);
  EXPECT_EQ(program.invoke("capture_status")["ok"]["state"], "idle");

  // "Record" while something already records: no second recording, the prompt is answered.
  ASSERT_TRUE(program.invoke("start_capture").contains("ok"));
  // The null tells the two outcomes apart: when the answer does start a recording, as at the end
  // of this test, the reply holds a draft_id.
  EXPECT_EQ(ok_text(program, "dismiss_meeting_prompt", R"({"instanceId": 0, "record": true})"), "null");
  EXPECT_EQ(ok_text(program, "current_meeting_prompt"), "null");
  // Events come on their own stream: the one recording's start may still be on its way.
  ASSERT_TRUE(events.wait_event("capture:started").has_value());
  EXPECT_EQ(count_events(events.text(), "capture:started"), 1U);
  EXPECT_EQ(program.invoke("capture_status")["ok"]["state"], "recording");

  // The meeting ends during the recording.
  zoom->stop();
  const auto end_prompt = events.wait_event("meeting:end_prompt", 60s);
  ASSERT_TRUE(end_prompt.has_value()) << program.error_output();
  EXPECT_EQ(*end_prompt, kZoomEndPrompt);
  EXPECT_EQ(ok_text(program, "current_meeting_end_prompt"), kZoomEndPrompt);

  // Kept in written order because its text is compared with the event's payload below.
  const auto stopped =
      program.invoke_ordered("dismiss_meeting_end_prompt", R"({"instanceId": 0, "stop": true})");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(stopped["ok"].contains("note")) << stopped.dump();
  const auto stopped_event = events.wait_event("capture:stopped");
  ASSERT_TRUE(stopped_event.has_value());
  // The caller and the event listeners must get the same note, character for character.
  EXPECT_EQ(*stopped_event, stopped["ok"].dump());
  EXPECT_EQ(ok_text(program, "current_meeting_end_prompt"), "null");
  // A second answer finds no pending prompt: it succeeds with null, and the count below shows no
  // second stop.
  EXPECT_EQ(ok_text(program, "dismiss_meeting_end_prompt", R"({"instanceId": 0, "stop": true})"), "null");
  EXPECT_EQ(count_events(events.text(), "capture:stopped"), 1U);

  // "Record" with nothing recording starts one, whatever prompt it names.
  const auto started =
      program.invoke_ordered("dismiss_meeting_prompt", R"({"instanceId": 7, "record": true})");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(started["ok"].contains("draft_id")) << started.dump();
  ASSERT_TRUE(events.wait_event("capture:started").has_value());
  EXPECT_EQ(program.invoke("capture_status")["ok"]["state"], "recording");
  // Ends the second recording, so the program isn't torn down in the middle of one.
  EXPECT_TRUE(program.invoke("stop_capture").contains("ok"));
}

}  // namespace
}  // namespace kelvanto::app
