// The summary step in process, against the scripted fake companion and a real vault.
#include "kelvanto/app/pipeline/summary_step.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::FakeCompanionScript;
using kelvanto::testing::process_running;
using kelvanto::testing::wait_not_running;
using nlohmann::json;

// The note file in the vault and the calls to the step use this same id, which is how the step
// finds the note through the index.
constexpr const char* kSummaryNoteId = "01HF7YAT000000000000000001";

// The two literals join into one line without a newline, because the companion script holds one
// command per line.
const std::string kReply =
    R"({"summary":{"title":"Budget","summary":"We cut travel.","action_items":[{"text":"Send deck","owner":"Ana"}],)"
    R"("decisions":["Cut travel"],"topics":["budget"],"meeting_type":"planning"},"degraded":false})";

class SummaryStepTest : public ::testing::Test {
 protected:
  // The set-up is in the constructor, where ASSERT cannot be used because it returns from the
  // function, so failures are recorded with EXPECT.
  SummaryStepTest() {
    ::setenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES", "17179869184", 1);
    ::setenv("KELVANTO_SUMMARIZE_MODEL", model().c_str(), 1);
    // The content does not matter, but the file has to exist: with a path to an absent file the
    // step reports the model as not downloaded.
    std::ofstream(model()) << "model";
    state->settings_store =
        std::make_shared<settings::SettingsStore>(dir / "settings.json", settings::Settings{});
    // The step receives the app handle and not the state, so the state must be registered with the
    // handle before a call.
    EXPECT_TRUE(app.manage(state));
    fs::create_directories(dir / "vault" / "meetings");
    std::ofstream(dir / "vault" / "meetings" / "weekly.md")
        << "---\nid: " << kSummaryNoteId
        << "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n---\n\nBody.\n";
    auto opened = vault::Vault::open(dir / "vault", dir / "index");
    EXPECT_TRUE(opened);
    vault = *opened;
    // Must follow the writing of the note. A note that the index does not hold cannot be marked as
    // degraded.
    EXPECT_TRUE(vault::scan_and_index(*vault));
    // The three segments differ in their speaker: a name besides the label, a label alone, and
    // neither. The second also has empty text.
    segments = {{"seg-0", 0, 1000, "Hello ", "S1", "Ana"},
                {"seg-1", 1000, 2000, "", "S2", std::nullopt},
                {"seg-2", 2000, 3000, "bye", std::nullopt, std::nullopt}};
  }
  // The lane is shut down first, so a resident companion does not outlive its test. The variables
  // belong to the whole process and are removed so that they do not reach later tests.
  ~SummaryStepTest() override {
    state->summary_lane.shut_down();
    ::unsetenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES");
    ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
    ::unsetenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS");
  }

  fs::path model() const { return dir / "model.gguf"; }
  // Returns an error, an empty value when there is no summary to write, or the rendered summary.
  // The defaults use the fake companion as the sidecar.
  auto summarise(std::string_view note_id = kSummaryNoteId,
                 std::optional<fs::path> sidecar = fs::path(KELVANTO_FAKE_COMPANION)) {
    return summarise_note_using(app, *vault, note_id, sidecar, dir / "models", segments,
                                std::string("my notes"));
  }
  // Compares whole messages. Tests whose lines hold a changing part search the captured entries
  // themselves.
  bool logged(const std::string& text) const {
    for (const auto& entry : capture.entries()) {
      if (entry.message == text) return true;
    }
    return false;
  }
  std::string note_file() const {
    return base::read_whole_file(dir / "vault" / "meetings" / "weekly.md").value_or("");
  }

  // Declared first and so destroyed last, because the vault and its index have their files in it.
  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  // Built from the fake shell above, so that one must be declared earlier. The tests read the
  // emitted events from the same fake.
  shell::AppHandle app{fake};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<vault::Vault> vault;
  std::vector<vault::TranscriptSegment> segments;
  // Members are built before the constructor body runs, so the lines of the set-up are captured
  // too.
  base::log::Capture capture;
};

TEST_F(SummaryStepTest, AResidentSummaryWithProgressThenAWarmOne) {
  // One process serves both calls. For the first request it writes a progress line to its error
  // stream and pauses before it answers; the reply after that is for the second request.
  FakeCompanionScript companion("read\nerr @@KVPROG 1 2\nsleep 200\nout " + kReply + "\nreply " + kReply +
                                "\nread\n");
  auto first = summarise();
  ASSERT_TRUE(first);
  // The first check is for an error, this one for a summary: both layers must hold a value before
  // the fields are read.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->title, "Budget");
  EXPECT_EQ((*first)->tags, std::vector<std::string>{"budget"});
  EXPECT_TRUE((*first)->body_md.starts_with("\n## Summary\n\nWe cut travel.\n"));
  EXPECT_TRUE(logged("summarise: started resident summariser daemon (model stays warm)"));
  EXPECT_TRUE(logged("summarised note: title=Budget, 1 action items, 1 decisions, 1 topics"));

  const json request = json::parse(companion.request(1, 1));
  EXPECT_EQ(request.at("model_path"), model().string());
  // The speaker's name is preferred over the label, the label stands in when there is no name, and
  // the key is absent when there is neither. Texts go out as they are, with the trailing space and
  // the empty one.
  EXPECT_EQ(request.at("lines"),
            json::parse(R"([{"speaker":"Ana","text":"Hello "},{"speaker":"S2","text":""},)"
                        R"({"text":"bye"}])"));
  EXPECT_EQ(request.at("manual_notes"), "my notes");
  EXPECT_EQ(request.at("max_input_tokens"), 6000);
  EXPECT_EQ(request.at("max_output_tokens"), 1024);
  bool progressed = false;
  for (const auto& event : fake->emitted()) {
    if (event.name != "enrichment:progress") continue;
    const json payload = json::parse(event.payload_json);
    // Progress 1 of 2 gives 50 percent. The result is overwritten for each event, so the last
    // progress event decides.
    progressed = payload.at("phase") == "summarising" && payload.at("pct") == 50;
  }
  EXPECT_TRUE(progressed);

  auto second = summarise();
  ASSERT_TRUE(second && *second);
  // Still one start, so the second summary came from the process that was already running.
  EXPECT_EQ(companion.starts(), 1);
  bool warm = false;
  for (const auto& entry : capture.entries()) {
    // The time taken varies, so the fixed text before and after it is matched.
    warm = warm || (entry.message.starts_with(std::string("summarise[") + kSummaryNoteId +
                                              "]: resident inference took ") &&
                    entry.message.ends_with(" (warm daemon)"));
  }
  EXPECT_TRUE(warm);
}

TEST_F(SummaryStepTest, AResidentThatDiedFallsBackToOneShotAndTheNextCallStartsAgain) {
  // Start 1 answers once and exits, start 2 is the one-shot run, and start 3 is the new resident.
  FakeCompanionScript companion("[start 1]\nreply " + kReply + "\nexit 0\n[start 2]\nreply " + kReply +
                                "\n[start 3]\nreply " + kReply + "\nread\n");
  ASSERT_TRUE(summarise());
  // The next call must meet a dead resident. Without the wait it could reach the process before it
  // has exited.
  ASSERT_TRUE(wait_not_running(companion.pid(1)));
  auto second = summarise();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(companion.argv(2).size(), 1U);  // the one-shot run, without "--serve"
  // The failed resident is removed from the lane, which is why the third call starts a new one.
  EXPECT_FALSE(state->summary_lane.sidecar.has_value());
  bool resident_failed = false;
  for (const auto& entry : capture.entries()) {
    resident_failed = resident_failed || entry.message.starts_with("summarise: resident daemon failed (");
  }
  EXPECT_TRUE(resident_failed);

  ASSERT_TRUE(summarise());
  EXPECT_EQ(companion.starts(), 3);
  EXPECT_EQ(companion.argv(3).back(), "--serve");
}

TEST_F(SummaryStepTest, ADegradedReplyMarksTheNote) {
  FakeCompanionScript companion("serve {\"summary\":null,\"degraded\":true}\n");
  auto result = summarise();
  ASSERT_TRUE(result);
  // A degraded reply is a success without a summary, not an error. The marker in the note's header
  // records what happened.
  EXPECT_FALSE(*result);
  EXPECT_NE(note_file().find("\nsummary_degraded: true\n"), std::string::npos) << note_file();
  EXPECT_TRUE(logged(std::string("summarisation degraded for note ") + kSummaryNoteId +
                     ": model output unparseable; transcript preserved, no summary written (KVT-986)"));

  // The marker cannot be written for a note the index does not hold.
  auto missing = summarise("01NOPE");
  // The reply is the same as before, but here the marker has nowhere to go, and that failure is
  // returned as an error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "note 01NOPE not found in index");
}

TEST_F(SummaryStepTest, NothingToDoOrNothingUsable) {
  // The resident answers with an error, so the step tries a one-shot run, which reads the request,
  // writes to its error stream and exits with status 3.
  FakeCompanionScript companion(
      "[start 1]\nreply {\"error\":\"boom\"}\nread\n[start 2]\nread\nerr dying\nexit 3\n");
  auto failed = summarise();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // The message reports the one-shot run, the last attempt, with its exit status and error text.
  // The resident's "boom" does not appear in it.
  EXPECT_TRUE(
      logged("summarisation failed: sidecar exited with exit status: 3: dying; note left un-summarised"))
      << capture.entries().back().message;

  EXPECT_FALSE(summarise(kSummaryNoteId, std::nullopt).value());
  EXPECT_TRUE(logged("summarisation on but sidecar binary not installed; note left un-summarised"));
  ::setenv("KELVANTO_SUMMARIZE_MODEL", (dir / "absent.gguf").c_str(), 1);
  EXPECT_FALSE(summarise().value());
  EXPECT_TRUE(logged("summarisation on but model not downloaded; note left un-summarised"));
  ::setenv("KELVANTO_SUMMARIZE_MODEL", model().c_str(), 1);
  // With no segments there is nothing to send, so the result is empty although the sidecar and the
  // model are in place again.
  segments.clear();
  EXPECT_FALSE(summarise().value());
  // Both starts belong to the first call, so the three calls after it returned without launching
  // the companion.
  EXPECT_EQ(companion.starts(), 2);
}

TEST_F(SummaryStepTest, AnEmptySummaryGivesNothing) {
  // The title is blank and the rest is empty apart from the meeting type, which alone does not
  // make a summary.
  FakeCompanionScript companion(
      R"(serve {"summary":{"title":" ","summary":"","action_items":[],"decisions":[],"topics":[],"meeting_type":"x"}})"
      "\n");
  auto result = summarise();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(SummaryStepTest, AHangingCompanionIsBoundedKilledAndReaped) {
  ::setenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS", "1", 1);
  // The script has no start sections, so the resident and the one-shot run after it both hang.
  // Each would sleep for 60 seconds, far beyond the limit of 1 second set above.
  FakeCompanionScript companion("sleep 60000\n");
  auto result = summarise();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // Checked with ASSERT because the process ids of both starts are read next.
  ASSERT_EQ(companion.starts(), 2);
  EXPECT_FALSE(process_running(companion.pid(1)));
  EXPECT_FALSE(process_running(companion.pid(2)));
  // A resident that timed out is dropped from the lane, so a later call cannot pick it up again.
  EXPECT_FALSE(state->summary_lane.sidecar.has_value());
  EXPECT_TRUE(logged("summarisation failed: sidecar timed out after 1s; note left un-summarised"));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
