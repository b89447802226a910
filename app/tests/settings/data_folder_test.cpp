/*
 * Runs the folder-change commands by name against a fake host and checks four things after each
 * call: the JSON reply, the recorded vault operations, the saved settings and the emitted events.
 * The fixture builds an old and a new root on disk and scripts the document counts, so the numbers
 * in the replies come from the fake and not from files. Taken together, the tests fix the order of
 * a change: arguments, then the checks on the folder, then saving the choice, then the move, then
 * opening the new vault, then the rescan. A failure leaves behind whatever the earlier steps did,
 * which is why several tests check the saved setting and the live vault separately.
 */
#include "kelvanto/app/settings/data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeSettingsHost;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DataFolder : public ::testing::Test {
 protected:
  // The variable is cleared before each test because it overrides the chosen folder; a value
  // inherited from the developer's shell would change the roots these tests expect.
  void SetUp() override {
    ::unsetenv("KELVANTO_VAULT");
    // The folders have to exist on disk even though the move is faked, because the command moves a
    // folder only if it is really there.
    fs::create_directories(old_root() / "meetings" / "2025" / "03");
    fs::create_directories(old_root() / "contacts");
    fs::create_directories(new_root());
    // The counts are looked up by exact path, and a root without an entry counts as empty. The two
    // roots get different numbers so that a reply shows which one was counted.
    host.vault.counts[old_root()] = {4, 2};
    host.vault.counts[new_root()] = {1, 0};
    // Each faked move reports three files, so moving both meetings and contacts gives a total of
    // 6.
    host.vault.moved_per_call = 3;
  }
  // Clears the variable again so that the override test can't affect later tests in the same
  // process.
  void TearDown() override { ::unsetenv("KELVANTO_VAULT"); }

  // Must match the default root the host derives from its data folder, since several tests expect
  // a null or blank path to lead back here.
  fs::path old_root() const { return dir.path() / "data" / "vault"; }
  fs::path new_root() const { return dir.path() / "Chosen"; }

  CommandReply call(std::string_view name, const json& args) {
    return find_settings_command(name)(&host, args);
  }

  // Declared before the host because the host is built from its path; the reverse order of
  // destruction also keeps the folder in place until the host is gone.
  TempDir dir;
  FakeSettingsHost host{dir.path() / "data"};
};

TEST_F(DataFolder, PlanShowsBothRootsAndChangesNothing) {
  // The spaces and the tab around the path check that it is trimmed: the reply must show the plain
  // path.
  auto reply = call("plan_transcript_folder_change", {{"path", "  " + new_root().string() + "\t"}});
  ASSERT_TRUE(reply) << reply.error();
  // The comparison is between dumped strings of an ordered JSON type, so the order of the keys is
  // tested as well as their values.
  EXPECT_EQ(reply->dump(),
            nlohmann::ordered_json::parse(
                R"({"current_root":")" + old_root().string() + R"(","target_root":")" + new_root().string() +
                R"(","same_folder":false,"current_content":{"meetings":4,"contacts":2},)"
                R"("target_content":{"meetings":1,"contacts":0}})")
                .dump());
  // Offset 2 is just past the opening brace and quote, so this key has to come first.
  EXPECT_EQ(reply->dump().find("current_root"), 2U);
  EXPECT_EQ(host.settings_store().snapshot(), default_settings());
  EXPECT_FALSE(fs::exists(host.settings_store().path()));

  // A path of blanks only means the default root. That is also the current root here, hence
  // same_folder is true.
  reply = call("plan_transcript_folder_change", {{"path", "   "}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["target_root"], old_root().string());
  EXPECT_EQ((*reply)["same_folder"], true);
  EXPECT_TRUE(call("plan_transcript_folder_change", {{"path", nullptr}}));
  EXPECT_TRUE(call("plan_transcript_folder_change", json::object()));
}

TEST_F(DataFolder, MoveCarriesNotesAndContactsIntoTheNewFolder) {
  // The capture has to be alive before the command runs, or the log line checked at the end would
  // be missed.
  base::log::Capture capture;
  auto reply = call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "move"}});
  ASSERT_TRUE(reply) << reply.error();

  ASSERT_EQ(host.vault.moves.size(), 2U);
  EXPECT_EQ(host.vault.moves[0].from, old_root() / "meetings");
  EXPECT_EQ(host.vault.moves[0].to, new_root() / "meetings");
  EXPECT_EQ(host.vault.moves[1].from, old_root() / "contacts");
  // Clean-up is requested for both source folders, not for the old root itself.
  EXPECT_EQ(host.vault.removed, (std::vector<fs::path>{old_root() / "meetings", old_root() / "contacts"}));
  ASSERT_EQ(host.vault.opened.size(), 1U);
  // The second path is the index root handed to the vault: the app data folder, so the index is
  // kept outside the folder the user chose.
  EXPECT_EQ(host.vault.opened[0], std::make_pair(new_root(), dir.path() / "data"));
  EXPECT_EQ(host.vault_path(), new_root());
  EXPECT_EQ(host.vault_resolution(), VaultResolution::Custom);
  ASSERT_TRUE(host.current_vault);
  EXPECT_EQ(host.current_vault->root(), new_root());
  EXPECT_TRUE(fs::exists(new_root() / ".kelvanto" / "vault.json"));
  EXPECT_EQ(host.current_vault->index_path().parent_path().parent_path(), dir.path() / "data" / "index");

  EXPECT_EQ((*reply)["settings"], *settings_reply(host.settings_store().snapshot()));
  EXPECT_EQ((*reply)["settings"]["transcript_folder"], new_root().string());
  EXPECT_EQ((*reply)["storage"].dump(), R"({"effective_vault_root":")" + new_root().string() +
                                            R"(","default_vault_root":")" + old_root().string() +
                                            R"(","vault_root_resolution":"custom"})");
  // Two moves of three files each give 6. The fake never reports a collision, so the second number
  // stays 0.
  EXPECT_EQ((*reply)["migrated"].dump(), R"({"moved":6,"renamed_on_collision":0})");
  // Still the scripted count of the new root; the faked move doesn't add to it.
  EXPECT_EQ((*reply)["now_showing"].dump(), R"({"meetings":1,"contacts":0})");
  EXPECT_EQ(reply->dump().find(R"({"settings":)"), 0U);

  ASSERT_EQ(host.events.size(), 1U);
  EXPECT_EQ(host.events[0].first, "vault:changed");
  EXPECT_EQ(host.events[0].second.dump(), R"({"meetings":1,"contacts":0})");
  // Read back from the file and not from the store, to prove that the choice reached the disk.
  EXPECT_EQ(Settings::deserialize(read_file(host.settings_store().path()))->transcript_folder, new_root());
  EXPECT_TRUE(capture.contains(
      base::log::Level::info, "kelvanto_lib::commands",
      "data folder changed to " + new_root().string() + " (resolution Custom); reloaded live"));
}

TEST_F(DataFolder, MoveOnlyWhatExistsAndReportEvenAnEmptyMove) {
  fs::remove_all(old_root() / "contacts");
  // Replaces the meetings folder with a plain file of the same name. With contacts gone too,
  // nothing is left that qualifies as a folder to move.
  write_file(old_root() / "meetings.md", "");
  fs::remove_all(old_root() / "meetings");
  fs::rename(old_root() / "meetings.md", old_root() / "meetings");
  auto reply = call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "move"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(host.vault.moves.empty());
  // A requested move that finds nothing reports zeros, whereas keep_separate reports null; callers
  // can tell the two apart.
  EXPECT_EQ((*reply)["migrated"].dump(), R"({"moved":0,"renamed_on_collision":0})");
}

TEST_F(DataFolder, KeepSeparateAndSetFolderMoveNothing) {
  auto reply =
      call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "keep_separate"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(host.vault.moves.empty());
  EXPECT_TRUE((*reply)["migrated"].is_null());
  EXPECT_EQ((*reply)["now_showing"].dump(), R"({"meetings":1,"contacts":0})");

  // A null path goes back to the default root, and this command moves nothing even though the root
  // changes.
  reply = call("set_transcript_folder", {{"path", nullptr}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(host.vault.moves.empty());
  // Compares the tail of the reply after the settings member, which fixes both the names and the
  // order of the last two keys.
  EXPECT_EQ(reply->dump().substr(reply->dump().find(R"(,"effective_vault_root")")),
            R"(,"effective_vault_root":")" + old_root().string() + R"(","restart_required":false})");
  EXPECT_TRUE((*reply)["settings"]["transcript_folder"].is_null());
  EXPECT_EQ(host.vault_resolution(), VaultResolution::Default);
  // One event from each of the two successful changes.
  EXPECT_EQ(host.events.size(), 2U);
}

TEST_F(DataFolder, SameFolderReopensWithoutMoving) {
  // Spelled differently from the old root but naming the same folder, so a plain comparison of
  // strings would take it for a change and start a move.
  const std::string same = old_root().string() + "/./";
  // The map treats this spelling as a separate key, so it needs its own entry or the event would
  // report zeros.
  host.vault.counts[same] = {4, 2};
  auto reply = call("apply_transcript_folder_change", {{"path", same}, {"migrate", "move"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(host.vault.moves.empty());
  EXPECT_TRUE((*reply)["migrated"].is_null());
  EXPECT_EQ(host.vault.opened.size(), 1U);
  ASSERT_EQ(host.events.size(), 1U);
  EXPECT_EQ(host.events[0].second.dump(), R"({"meetings":4,"contacts":2})");
}

TEST_F(DataFolder, EnvironmentOverrideDecidesTheRootButTheChoiceIsSaved) {
  const fs::path forced = dir.path() / "forced";
  ::setenv("KELVANTO_VAULT", forced.c_str(), 1);
  // Puts the host in the state that goes with the override, so the current root and the newly
  // resolved root are both the forced folder and there is nothing to move.
  host.set_vault(forced, VaultResolution::EnvOverride);
  auto reply = call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "move"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(host.vault.moves.empty());
  EXPECT_EQ(host.vault.opened[0].first, forced);
  EXPECT_EQ((*reply)["storage"]["vault_root_resolution"], "env_override");
  EXPECT_EQ((*reply)["storage"]["effective_vault_root"], forced.string());
  // The setting keeps the user's choice although the override decides which folder is opened.
  EXPECT_EQ((*reply)["settings"]["transcript_folder"], new_root().string());

  auto plan = call("plan_transcript_folder_change", {{"path", new_root().string()}});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["target_root"], forced.string());
}

TEST_F(DataFolder, RefusalsLeaveEverythingAsItWas) {
  struct Refusal {
    bool recording;
    json path;
    std::string error;
  };
  write_file(dir.path() / "a-file", "");
  // The first case also names an absent folder, so its message proves that the recording check
  // comes before the folder checks. The last uses /proc, which exists and is a folder but doesn't
  // accept new files, so it gets as far as the write check.
  const std::vector<Refusal> cases = {
      {true, (dir.path() / "absent").string(), "Stop recording to change your data folder."},
      {false, (dir.path() / "absent").string(),
       "That folder doesn't exist yet — create it first or pick another."},
      {false, (dir.path() / "a-file").string(), "That path points to a file, not a folder."},
      {false, "/proc", ""},
  };
  for (const Refusal& c : cases) {
    // An active draft alone is enough to block the change; the host's recording flag stays false
    // throughout.
    host.draft = c.recording;
    for (const char* command :
         {"plan_transcript_folder_change", "apply_transcript_folder_change", "set_transcript_folder"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path.dump());
      auto reply = call(command, {{"path", c.path}, {"migrate", "move"}});
      ASSERT_FALSE(reply);
      if (c.error.empty()) {
        // Only the start is compared, since the text in the brackets is the reason for the failed
        // write.
        EXPECT_EQ(reply.error().rfind("Kelvanto can't write to that folder (", 0), 0U);
      } else {
        EXPECT_EQ(reply.error(), c.error);
      }
    }
  }
  // After twelve refused calls, four cases by three commands, the settings still equal the
  // defaults and no file was written.
  EXPECT_EQ(host.settings_store().snapshot(), default_settings());
  EXPECT_FALSE(fs::exists(host.settings_store().path()));
  EXPECT_TRUE(host.vault.opened.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(DataFolder, ArgumentsAreCheckedFirst) {
  auto reply = call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "copy"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error(),
      "invalid args `migrate` for command `apply_transcript_folder_change`: unknown variant `copy`, expected "
      "`move` or `keep_separate`");
  // A missing key and a bad value give different messages, so both are tested.
  reply = call("apply_transcript_folder_change", {{"path", new_root().string()}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "command apply_transcript_folder_change missing required key migrate");
  reply = call("set_transcript_folder", {{"path", 3}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "invalid args `path` for command `set_transcript_folder`: invalid type: integer `3`, expected a "
            "string");
}

TEST_F(DataFolder, FailuresAfterSavingKeepTheOldVault) {
  host.vault.move_error = "io: Permission denied (os error 13)";
  auto reply = call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "move"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "could not move existing data: io: Permission denied (os error 13)");
  // The choice is saved before the move, so it stays saved when the move fails, while the live
  // vault is still the old one.
  EXPECT_EQ(host.settings_store().snapshot().transcript_folder, new_root());
  EXPECT_EQ(host.vault_path(), old_root());
  // Source folders are cleaned up only after a move succeeds; doing it earlier would touch folders
  // that still hold data.
  EXPECT_TRUE(host.vault.removed.empty());

  // With the move error cleared and no move requested, the second call gets as far as opening the
  // vault and fails there.
  host.vault.move_error.reset();
  host.vault.open_error = "io: No space left on device (os error 28)";
  reply =
      call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "keep_separate"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "open vault: io: No space left on device (os error 28)");
  EXPECT_EQ(host.vault_path(), old_root());
  // Neither failure may announce a change, as the windows would reload a vault that was not
  // replaced.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(DataFolder, FailedRescanIsOnlyLogged) {
  host.vault.rescan_error = "sqlite: database is locked";
  base::log::Capture capture;
  auto reply =
      call("apply_transcript_folder_change", {{"path", new_root().string()}, {"migrate", "keep_separate"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(capture.contains(base::log::Level::warn, "kelvanto_lib::commands",
                               "rescan after folder change failed: sqlite: database is locked"));
  // By the time the rescan runs, the new vault is already in place, so its failure is logged as a
  // warning and the command still succeeds.
  EXPECT_EQ(host.vault_path(), new_root());
}

}  // namespace
}  // namespace kelvanto::app::settings
