// The data-folder change through the running program: plan and apply over the bridge, the
// "vault:changed" event on /events, and what get_settings and the next start see afterwards.

#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Path relative to the vault root, so the same constant finds the note before and after a move.
constexpr std::string_view kNote = "meetings/2026/03/2026-03-10T1400-weekly.md";
constexpr std::string_view kNoteText = "---\ntitle: Weekly\n---\n\nNotes.\n";

// ordered_json keeps keys in the order they were sent, so the result can be compared with the
// order the page receives.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// An empty `migrate` leaves the key out altogether, which suits the plan command, as it takes only
// a path.
std::string path_body(const fs::path& path, std::string_view migrate = {}) {
  json body{{"path", path.string()}};
  if (!migrate.empty()) body["migrate"] = migrate;
  return body.dump();
}

// No KELVANTO_VAULT, so the data folder the user picks is the one in use.
class DataFolderBridgeTest : public ::testing::Test {
 protected:
  // The files are written before the program starts, so its vault holds one meeting and one
  // contact from the beginning. The counts of 1 in the tests come from here.
  void SetUp() override {
    testing::write_file(old_root() / kNote, std::string(kNoteText));
    testing::write_file(old_root() / "contacts" / "ana.md", "---\nname: Ana\n---\n");
    program = start();
  }
  // Quits through the bridge and expects exit code 0, so a crash during shutdown fails the test as
  // well. It acts on whichever program is current, which matters for the test that restarts it.
  void TearDown() override {
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  fs::path data_home() const { return dir.path() / "data"; }
  // The program puts its data in this folder below XDG_DATA_HOME, and its default vault is the
  // "vault" folder inside.
  fs::path app_data() const { return data_home() / "ing.kelvanto.app"; }
  fs::path old_root() const { return app_data() / "vault"; }
  // Only a path: tests that need the folder to exist must create it, since a missing target is
  // refused.
  fs::path new_root() const { return dir.path() / "Elsewhere"; }

  // Data and home folders both lie in the temporary directory, which keeps the user's own files
  // out of the test. Each call passes the same environment, so a second start finds what the first
  // one saved.
  std::unique_ptr<Program> start() const {
    auto started = std::make_unique<Program>(ProgramEnvironment{{{"XDG_DATA_HOME", data_home().string()},
                                                                 {"HOME", (dir.path() / "home").string()},
                                                                 {"KELVANTO_LOG", "info"}},
                                                                std::nullopt});
    EXPECT_TRUE(started->wait_for_bridge()) << started->error_output();
    return started;
  }

  // Asks the program again on each call, so it shows the state in use now and not what an earlier
  // reply claimed.
  json storage() const { return program->invoke("get_settings")["ok"]["storage"]; }

  // Declared before the program, so the folder is removed only after the program object is gone.
  TempDir dir;
  std::unique_ptr<Program> program;
};

// Follows a whole move: plan, apply, event, files on disk, and then a restart with the saved
// folder.
TEST_F(DataFolderBridgeTest, MoveToANewFolderCarriesTheNotesAndSwapsTheVaultIn) {
  fs::create_directories(new_root());
  const auto plan = program->invoke_ordered("plan_transcript_folder_change", path_body(new_root()));
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  // Comparing the dumped text checks the order of the keys along with the values.
  EXPECT_EQ(plan["ok"].dump(), ordered_json({{"current_root", old_root().string()},
                                             {"target_root", new_root().string()},
                                             {"same_folder", false},
                                             {"current_content", {{"meetings", 1}, {"contacts", 1}}},
                                             {"target_content", {{"meetings", 0}, {"contacts", 0}}}})
                                   .dump());
  // Planning changes nothing.
  EXPECT_TRUE(fs::exists(old_root() / kNote));
  EXPECT_EQ(storage()["vault_root_resolution"], "default");

  // The stream must be connected before the change is applied, or the event could go out before
  // anyone listens.
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  const auto applied =
      program->invoke_ordered("apply_transcript_folder_change", path_body(new_root(), "move"));
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  const auto& reply = applied["ok"];
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"settings", "storage", "migrated", "now_showing"}));
  EXPECT_EQ(reply["settings"]["transcript_folder"], new_root().string());
  EXPECT_EQ(reply["storage"].dump(), ordered_json({{"effective_vault_root", new_root().string()},
                                                   {"default_vault_root", old_root().string()},
                                                   {"vault_root_resolution", "custom"}})
                                         .dump());
  // The two files are the note and the contact. The target was empty, so nothing had to be
  // renamed.
  EXPECT_EQ(reply["migrated"].dump(), R"({"moved":2,"renamed_on_collision":0})");
  EXPECT_EQ(reply["now_showing"].dump(), R"({"meetings":1,"contacts":1})");
  // The event carries the same counts as "now_showing" in the reply.
  EXPECT_EQ(events.wait_event("vault:changed"), std::optional<std::string>(R"({"meetings":1,"contacts":1})"));

  EXPECT_EQ(testing::read_file(new_root() / kNote), kNoteText);
  EXPECT_TRUE(fs::exists(new_root() / "contacts" / "ana.md"));
  // The note is gone from the old folder, so it was moved and not copied.
  EXPECT_FALSE(fs::exists(old_root() / kNote));
  EXPECT_EQ(storage()["effective_vault_root"], new_root().string());

  // The next start resolves the saved folder by the same rules.
  EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  // The first program has exited by now, so two never work on the same data at once. TearDown will
  // quit this one.
  program = start();
  EXPECT_EQ(storage()["effective_vault_root"], new_root().string());
  EXPECT_EQ(storage()["vault_root_resolution"], "custom");
}

TEST_F(DataFolderBridgeTest, TheFolderInUseMovesNothingButReopensTheVault) {
  // White space alone names the default folder, which is the one in use.
  const auto plan = program->invoke("plan_transcript_folder_change", R"({"path":"   "})");
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  EXPECT_EQ(plan["ok"]["target_root"], old_root().string());
  EXPECT_EQ(plan["ok"]["same_folder"], true);

  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  // A null path also names the default folder. Source and target are then the same, so "move" has
  // nothing to do and "migrated" is null and not a pair of zeros.
  const auto applied = program->invoke("apply_transcript_folder_change", R"({"path":null,"migrate":"move"})");
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_TRUE(applied["ok"]["migrated"].is_null());
  EXPECT_EQ(applied["ok"]["storage"]["vault_root_resolution"], "default");
  // The event goes out even though no file moved, because the vault was opened again.
  EXPECT_EQ(events.wait_event("vault:changed"), std::optional<std::string>(R"({"meetings":1,"contacts":1})"));
  EXPECT_EQ(testing::read_file(old_root() / kNote), kNoteText);

  // This command takes no `migrate` and replies with fewer fields; for the folder already in use
  // it asks for no restart.
  const auto set = program->invoke_ordered("set_transcript_folder", R"({"path":null})");
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  EXPECT_EQ(keys_of(set["ok"]),
            (std::vector<std::string>{"settings", "effective_vault_root", "restart_required"}));
  EXPECT_EQ(set["ok"]["effective_vault_root"], old_root().string());
  EXPECT_EQ(set["ok"]["restart_required"], false);
}

TEST_F(DataFolderBridgeTest, AFolderInsideTheMovedTreeIsRefusedAndTheOldVaultStays) {
  const fs::path inside = old_root() / "meetings" / "archive";
  // The folder has to exist, or the refusal would be about a missing folder and the check for a
  // target inside the moved "meetings" tree would not be reached.
  fs::create_directories(inside);
  const auto applied = program->invoke("apply_transcript_folder_change", path_body(inside, "move"));
  EXPECT_EQ(
      applied,
      json({{"error", "could not move existing data: io: destination is inside the folder being moved"}}));
  // The refusal leaves the note in place, and the resolution is still "default", so the rejected
  // folder was not taken over.
  EXPECT_EQ(testing::read_file(old_root() / kNote), kNoteText);
  EXPECT_EQ(storage()["effective_vault_root"], old_root().string());
  EXPECT_EQ(storage()["vault_root_resolution"], "default");
}

TEST_F(DataFolderBridgeTest, BadFoldersAndArgumentsAreRefusedBeforeAnythingChanges) {
  testing::write_file(dir.path() / "a-file", "x");
  // Each pair is a request body and its error. In the last one the folder does not exist either,
  // yet the error is about "copy": the arguments are checked before the folder.
  const std::vector<std::pair<std::string, std::string>> cases{
      {path_body(dir.path() / "missing", "move"),
       "That folder doesn't exist yet — create it first or pick another."},
      {path_body(dir.path() / "a-file", "move"), "That path points to a file, not a folder."},
      {R"({"path":null})", "command apply_transcript_folder_change missing required key migrate"},
      {path_body(new_root(), "copy"),
       "invalid args `migrate` for command `apply_transcript_folder_change`: unknown variant `copy`, "
       "expected "
       "`move` or `keep_separate`"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(program->invoke("apply_transcript_folder_change", body), json({{"error", error}})) << body;
  }
  // A relative folder would depend on where the program was started ("./" exists wherever that is).
  const json relative_refused{{"error", "That path is relative — pick the folder by its full path."}};
  // The second path has spaces around it, which do not change the outcome.
  for (const std::string path : {"../../../../etc", " relative ", "./"}) {
    // All three commands get the same body. The two that have no use for `migrate` still answer
    // with the refusal of the path.
    const std::string body = json{{"path", path}, {"migrate", "keep_separate"}}.dump();
    for (const char* command :
         {"set_transcript_folder", "plan_transcript_folder_change", "apply_transcript_folder_change"}) {
      EXPECT_EQ(program->invoke(command, body), relative_refused) << command << " " << body;
    }
  }
  // No settings file exists, so none of the refused calls saved anything.
  EXPECT_FALSE(fs::exists(app_data() / "settings.json"));
  EXPECT_EQ(storage()["effective_vault_root"], old_root().string());
}

}  // namespace
}  // namespace kelvanto::app
