/*
 * Lays out a vault in a temporary directory, starts the program on it and passes commands to its
 * bridge. A derived fixture adds files or `extra_environment` in its constructor, which runs
 * before `SetUp` writes the notes and calls `start()`; anything written later meets a program
 * already running. `call()` gives the whole reply, while `ok()` and `error()` unwrap one side and
 * record a failure if the other came. `TearDown` quits through the bridge and checks the exit
 * code, so a test that ends the program itself must reset `program`.
 */
#pragma once

// A small vault of three meeting notes, the real program started on it headless, and calls to
// the note commands over the loopback bridge.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../program_harness.hpp"

namespace kelvanto::app::testing {

namespace fs = std::filesystem;

// `SetUp` repeats these ids as literals in the note headers, so a change here must be made there
// too.
inline constexpr const char* kWeeklyId = "01HF7YAT000000000000000001";
inline constexpr const char* kStandupId = "01HF7YAT000000000000000002";
inline constexpr const char* kEscapeId = "01HF7YAT000000000000000003";
inline constexpr const char* kRetroId = "01HF7YAT000000000000000004";
inline constexpr const char* kDeckItemId = "01HF7YAT00000000000000000A";
inline constexpr const char* kRoomItemId = "01HF7YAT00000000000000000B";
inline constexpr const char* kWeeklyRel = "meetings/2026/03/2026-03-10T1400-weekly.md";
inline constexpr const char* kStandupRel = "meetings/2026/03/2026-03-10T1400-standup.md";
inline constexpr const char* kEscapeRel = "meetings/2026/03/2026-03-01T0900-escape.md";

// One segment of one second with the machine hash "abc"; tests compare against this text and hash
// after saving over it.
inline constexpr const char* kTranscriptJson =
    R"({"model":"small","source_path":"/rec/audio.flac","source_sample_rate_hz":16000,"source_channels":1,)"
    R"("duration_ms":1000,"created_at":"2026-03-10T14:30:00Z","segments":[{"id":"seg-0","start_ms":0,)"
    R"("end_ms":1000,"text":"hello","speaker":"S1","confidence":0.9}],"machine_hash":"abc"})";

// Takes `ordered_json` because plain `json` sorts its keys and would hide the order the program
// sent.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class NoteBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(
        root() / kWeeklyRel,
        "---\nid: 01HF7YAT000000000000000001\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
        "duration_seconds: 1800\naudio: ./2026-03-10T1400-weekly/audio.flac\n"
        "transcript: ./2026-03-10T1400-weekly/transcript.json\nparticipants:\n- Ana\n- Bo\ntags:\n- Work\n"
        "action_items:\n- text: Send the deck\n  owner: Ana\n  id: 01HF7YAT00000000000000000A\n"
        "  source_meeting: 01HF7YAT000000000000000001\n- text: Book room\n  source: manual\n"
        "  id: 01HF7YAT00000000000000000B\n  source_meeting: 01HF7YAT000000000000000001\n---\n\n"
        "## Summary\n\nWeekly budget talk.\n\n## My notes\n\n## Action items\n\n- [ ] Send the deck\n\n"
        "## Transcript\n\nhello budget world\n");
    // Four bytes of text, enough for the linked file to exist but not audio that could be decoded.
    write_file(root() / "meetings/2026/03/2026-03-10T1400-weekly/audio.flac", "flac");
    write_file(root() / "meetings/2026/03/2026-03-10T1400-weekly/transcript.json", kTranscriptJson);
    write_file(
        root() / kStandupRel,
        "---\nid: 01HF7YAT000000000000000002\ntitle: Standup\nstarted_at: 2026-03-10T14:00:00Z\n"
        "transcript: ./2026-03-10T1400-standup/transcript.json\nparticipants:\n- Ana\ntags:\n- work\n- Q3\n"
        "---\n\n## My notes\n\n  mine  \n\n## Action items\n\n");
    // Cut off in the middle of the object: the standup's link leads to a file that exists but does
    // not parse.
    write_file(root() / "meetings/2026/03/2026-03-10T1400-standup/transcript.json", "{\"model\": ");
    // From `vault/meetings/2026/03`, three steps up reach the vault and the fourth its parent, so
    // both links lead to the `outside` directory beside the vault.
    write_file(root() / kEscapeRel,
               "---\nid: 01HF7YAT000000000000000003\ntitle: Escape\nstarted_at: 2026-03-01T09:00:00Z\n"
               "audio: ../../../../outside/audio.flac\ntranscript: ../../../../outside/transcript.json\n"
               "participants:\n- Bo\n---\n\nBody.\n");
    // A later meeting with Bo that already carries the deck item, differently spaced and cased.
    write_file(root() / "meetings/2026/03/2026-03-17T1000-retro.md",
               "---\nid: 01HF7YAT000000000000000004\ntitle: Retro\nstarted_at: 2026-03-17T10:00:00Z\n"
               "participants:\n- bo\naction_items:\n- text: send  the DECK\n  status: done\n  done: true\n"
               "  id: 01HF7YAT00000000000000000C\n---\n\nBody.\n");
    // The targets of the escaping links really exist, so a refusal cannot be put down to a missing
    // file.
    write_file(dir.path() / "outside" / "transcript.json", kTranscriptJson);
    write_file(dir.path() / "outside" / "audio.flac", "flac");
    start();
  }
  // Starts the program on the vault with `extra_environment` and waits for its bridge.
  void start() {
    // Home and data directories lie inside the temporary directory, which keeps the run away from
    // the user's own files, and the fixed time zone keeps times the same on every machine.
    ProgramEnvironment environment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                    {"HOME", (dir.path() / "home").string()},
                                    {"KELVANTO_VAULT", root().string()},
                                    {"KELVANTO_TEST_REVEAL_LOG", reveal_log().string()},
                                    {"KELVANTO_TEST_DIALOG_ANSWERS", dialog_answers().string()},
                                    {"TZ", "UTC"},
                                    {"KELVANTO_LOG", "info"}},
                                   std::nullopt};
    environment.variables.insert(extra_environment.begin(), extra_environment.end());
    program = std::make_unique<Program>(environment);
    // A fatal failure here leaves only this function. Called from `SetUp`, it also makes
    // GoogleTest skip the test body; called from a test, it does not end that test.
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  void TearDown() override {
    // Null when a test has already ended the program and reset the pointer.
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  fs::path root() const { return dir.path() / "vault"; }
  fs::path reveal_log() const { return dir.path() / "reveal.log"; }
  fs::path dialog_answers() const { return dir.path() / "dialog-answers.txt"; }
  // Under the `XDG_DATA_HOME` that `start()` sets; the two must change together.
  fs::path gallery() const { return dir.path() / "data" / "ing.kelvanto.app" / "voiceid" / "gallery.db"; }

  // The reply value, or the error under "error".
  nlohmann::ordered_json call(const std::string& command,
                              const nlohmann::json& args = nlohmann::json::object()) {
    return program->invoke_ordered(command, args.dump());
  }
  nlohmann::ordered_json ok(const std::string& command,
                            const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    // The failure is not fatal: the test goes on with a null value, so a check on its contents may
    // fail as well.
    return reply.contains("ok") ? reply["ok"] : nlohmann::ordered_json();
  }
  std::string error(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.contains("error")) << command << ": " << reply.dump();
    // Empty after an unexpected success or an error that is not a string, so a bare check for a
    // non-empty message also fails then.
    return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : "";
  }

  // Set by a derived fixture's constructor: more variables for the program.
  std::map<std::string, std::string> extra_environment;
  // Declared before `program` and so destroyed after it: the program goes before the directory it
  // works in.
  TempDir dir;
  std::unique_ptr<Program> program;
};

}  // namespace kelvanto::app::testing
