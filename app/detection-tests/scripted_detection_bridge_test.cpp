// The real program on the scripted machine of KELVANTO_TEST_DETECTION: a Teams call with sound and its
// meeting window, and a Meet tab in Chrome, both ending after a while.
#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;

// The "json" delimiter is needed because the Teams name ends in a parenthesis and a quote, which
// would close a plain raw string. Both processes hold the input from 0 ms, only Teams has output
// too, and the empty list at 6000 ms ends both calls.
constexpr std::string_view kScript = R"json({
  "trusted": true,
  "apps": [
    {"bundle_id": "com.microsoft.teams", "pid": 4242, "name": "Microsoft Teams (work)",
     "ax": {"windows": [{"title": "Meeting in General | Microsoft Teams"}]}},
    {"bundle_id": "com.google.Chrome", "pid": 4343, "name": "Google Chrome",
     "ax": {"windows": [{"title": "Meet - abc-defg-hij"}]}}
  ],
  "timeline": [
    {"at_ms": 0, "processes": [
      {"pid": 4242, "bundle_id": "com.microsoft.teams", "input": true, "output": true},
      {"pid": 4343, "bundle_id": "com.google.Chrome", "input": true, "output": false}]},
    {"at_ms": 6000, "processes": []}
  ]
})json";

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

TEST(ScriptedDetectionBridgeTest, AScriptedTeamsCallAndMeetTabAreAnnouncedAndEnd) {
  testing::TempDir dir;
  // Must exist before the program starts, which gets its path through KELVANTO_TEST_DETECTION.
  testing::write_file(dir.path() / "machine.json", std::string(kScript));
  const ProgramEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                {"HOME", (dir.path() / "home").string()},
                                {"KELVANTO_LOG", "info,kelvanto=debug"},
                                {"KELVANTO_TEST_DETECTION", (dir.path() / "machine.json").string()}},
                               std::nullopt};
  Program program(env);
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(program.wait_for_log("accessibility tcc state: Granted")) << program.error_output();

  // Polls for at most 60 s (3000 times 20 ms) and stops early at the second end. The timeline
  // needs 6 s of that before the ends can even begin.
  for (int i = 0; i < 3000 && count(events.text(), "event: meeting:ended\n") < 2; ++i)
    std::this_thread::sleep_for(20ms);
  // One snapshot, so all checks below judge the same text even if more events arrive.
  const auto text = events.text();
  ASSERT_EQ(count(text, "event: meeting:ended\n"), 2U) << text << program.error_output();
  // Sound and the meeting window: full confidence; the Meet tab names the service, not the browser.
  EXPECT_NE(
      text.find(
          R"("platform":"ms_teams","app_label":"Microsoft Teams","bundle_id":"com.microsoft.teams","confidence":1.0,)"),
      std::string::npos)
      << text;
  // Ends after the bundle id: the confidence of the tab, which has input but no output, is left
  // open.
  EXPECT_NE(
      text.find(R"("platform":"google_meet","app_label":"Google Meet","bundle_id":"com.google.Chrome",)"),
      std::string::npos)
      << text;
  // Exactly one announcement per meeting; a repeated prompt for either would make it three.
  EXPECT_EQ(count(text, "event: meeting:detected\n"), 2U);
  // This pattern fits only an end payload, where instance_id follows app_label directly; in a
  // detection bundle_id comes between them.
  EXPECT_NE(text.find(R"({"platform":"ms_teams","app_label":"Microsoft Teams","instance_id":)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"platform":"google_meet","app_label":"Google Meet","instance_id":)"),
            std::string::npos);
  // Nothing records, so the ends ask nothing.
  EXPECT_EQ(text.find("meeting:end_prompt"), std::string::npos);
}

}  // namespace
}  // namespace kelvanto::app
