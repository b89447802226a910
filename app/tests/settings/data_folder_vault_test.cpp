// The data-folder change end to end on temporary folders, with the vault library doing the move.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/app/settings/vault_library_ops.hpp"

namespace kelvanto::app::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeSettingsHost;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// This note exists in both roots with different text, which forces a name clash. The side file
// below belongs to the same meeting but exists only in the old root.
constexpr std::string_view kNote = "meetings/2025/03/2025-03-10T1400-weekly.md";
constexpr std::string_view kSideFile = "meetings/2025/03/2025-03-10T1400-weekly/transcript.json";

// Uses the same host as the recorder tests but hands the folder work to the library, so counts and
// moves here come from real files.
class DataFolderMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KELVANTO_VAULT");
    // Without this line the host would fall back to its recorder, and no file would move.
    host.real_vault_ops = &ops;
    write_file(old_root() / kNote, "old weekly");
    write_file(old_root() / kSideFile, "old transcript");
    write_file(old_root() / "contacts" / "ana.md", "ana");
    // Lies outside meetings and contacts, so a move has to leave it where it is.
    write_file(old_root() / ".kelvanto" / "captures" / "draft.md", "draft");
    write_file(new_root() / kNote, "new weekly");
    write_file(new_root() / "contacts" / "bob.md", "bob");
  }

  fs::path old_root() const { return dir.path() / "data" / "vault"; }
  fs::path new_root() const { return dir.path() / "Elsewhere"; }
  // Runs the apply command with either migrate mode; the path has to exist already, or the command
  // refuses it.
  CommandReply apply(const fs::path& path, const char* migrate) {
    return find_settings_command("apply_transcript_folder_change")(
        &host, {{"path", path.string()}, {"migrate", migrate}});
  }

  TempDir dir;
  FakeSettingsHost host{dir.path() / "data"};
  VaultLibraryOps ops;
};

TEST_F(DataFolderMove, MoveMergesTreesAndKeepsClashingFilesSideBySide) {
  auto plan = find_settings_command("plan_transcript_folder_change")(&host, {{"path", new_root().string()}});
  ASSERT_TRUE(plan) << plan.error();
  // The transcript in the side folder isn't counted: one note with one side file makes one
  // meeting.
  EXPECT_EQ((*plan)["current_content"].dump(), R"({"meetings":1,"contacts":1})");
  EXPECT_EQ((*plan)["target_content"].dump(), R"({"meetings":1,"contacts":1})");

  auto reply = apply(new_root(), "move");
  ASSERT_TRUE(reply) << reply.error();
  // Three files move: the weekly note, its transcript and ana.md. The renamed note is part of the
  // three and not a fourth.
  EXPECT_EQ((*reply)["migrated"].dump(), R"({"moved":3,"renamed_on_collision":1})");
  // One meeting and one contact from each root add up to two of each; the clashing notes count as
  // two meetings.
  EXPECT_EQ((*reply)["now_showing"].dump(), R"({"meetings":2,"contacts":2})");
  // The file already in the target keeps its name and text; the arriving one is renamed, with the
  // suffix placed before the extension.
  EXPECT_EQ(read_file(new_root() / kNote), "new weekly");
  EXPECT_EQ(read_file(new_root() / "meetings/2025/03/2025-03-10T1400-weekly (from previous folder).md"),
            "old weekly");
  // The target had no file at this path, so the transcript keeps its name although its note was
  // renamed.
  EXPECT_EQ(read_file(new_root() / kSideFile), "old transcript");
  EXPECT_EQ(read_file(new_root() / "contacts" / "ana.md"), "ana");
  // The moved folders are gone; the old vault's own hidden folder stays.
  EXPECT_FALSE(fs::exists(old_root() / "meetings"));
  EXPECT_FALSE(fs::exists(old_root() / "contacts"));
  EXPECT_EQ(read_file(old_root() / ".kelvanto" / "captures" / "draft.md"), "draft");

  ASSERT_EQ(host.events.size(), 1U);
  EXPECT_EQ(host.events[0].first, "vault:changed");
  EXPECT_EQ(host.events[0].second.dump(), R"({"meetings":2,"contacts":2})");
  ASSERT_TRUE(host.current_vault);
  EXPECT_EQ(host.current_vault->root(), new_root());
  EXPECT_EQ(host.vault_resolution(), VaultResolution::Custom);
}

TEST_F(DataFolderMove, KeepSeparateLeavesBothFoldersAlone) {
  auto reply = apply(new_root(), "keep_separate");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["migrated"].is_null());
  // Counts the new root alone: its own weekly note and bob.md.
  EXPECT_EQ((*reply)["now_showing"].dump(), R"({"meetings":1,"contacts":1})");
  EXPECT_EQ(read_file(old_root() / kNote), "old weekly");
  EXPECT_EQ(read_file(new_root() / kNote), "new weekly");
  EXPECT_EQ(host.vault_path(), new_root());
}

TEST_F(DataFolderMove, SameFolderMovesNothingButReopens) {
  auto reply = apply(old_root(), "move");
  ASSERT_TRUE(reply) << reply.error();
  // Null and not zeros, because the move is skipped when both roots are the same folder, even
  // though one was requested.
  EXPECT_TRUE((*reply)["migrated"].is_null());
  EXPECT_EQ(read_file(old_root() / kNote), "old weekly");
  ASSERT_TRUE(host.current_vault);
  EXPECT_EQ(host.events.size(), 1U);
  EXPECT_EQ(host.events[0].second.dump(), R"({"meetings":1,"contacts":1})");
}

TEST_F(DataFolderMove, FolderInsideTheMovedTreeIsRefusedBeforeAnythingMoves) {
  // Meetings would have to move into a folder below itself. The folder is created first because an
  // absent one would be refused earlier with another message.
  const fs::path inside = old_root() / "meetings" / "archive";
  fs::create_directories(inside);
  auto reply = apply(inside, "move");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "could not move existing data: io: destination is inside the folder being moved");
  EXPECT_EQ(read_file(old_root() / kNote), "old weekly");
  EXPECT_EQ(host.vault_path(), old_root());
  // The handle is still empty because the command stopped before a vault was opened or swapped in.
  EXPECT_FALSE(host.current_vault);
  // The choice was saved before the move; the next start resolves from it.
  EXPECT_EQ(host.settings_store().snapshot().transcript_folder, inside);
}

}  // namespace
}  // namespace kelvanto::app::settings
