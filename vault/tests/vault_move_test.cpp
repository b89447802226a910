// Moving a vault's meetings and contacts into another folder, on real temporary folders.
#include "kelvanto/vault/vault_move.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "kelvanto/platform/file_sync.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Every file below `folder` (relative path → content).
std::map<std::string, std::string> files_under(const fs::path& folder) {
  // Only regular files are recorded, so empty folders do not show up; tests that care about
  // folders check them separately.
  std::map<std::string, std::string> files;
  // Iterating over a missing folder would throw. An empty map lets callers compare a tree that was
  // never created or is already gone.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

// Folders of the same name are merged and only clashing files are renamed, always the incoming
// one. The suffix goes before the extension, as in "transcript (from previous folder).json".
TEST(VaultMove, ClashingNamesKeepBothFiles) {
  TempFolder temp;
  const fs::path from = temp / "old" / "meetings";
  const fs::path to = temp / "new" / "meetings";
  const std::string month = "2025/03/";
  write_file(from / month / "2025-03-10T1400-weekly.md", "old note");
  write_file(from / month / "2025-03-10T1400-weekly" / "transcript.json", "old transcript");
  write_file(from / month / "2025-03-10T1400-weekly" / "audio.flac", "old audio");
  write_file(from / "notes", "old notes");
  // A leading dot does not start an extension, so the whole name is the stem and the suffix goes
  // at the end.
  write_file(from / ".hidden", "old hidden");
  write_file(to / month / "2025-03-10T1400-weekly.md", "new note");
  // The first alternative name is taken as well, which forces the numbered form: the old note has
  // to end up as "2025-03-10T1400-weekly (from previous folder) 2.md".
  write_file(to / month / "2025-03-10T1400-weekly (from previous folder).md", "earlier clash");
  write_file(to / month / "2025-03-10T1400-weekly" / "transcript.json", "new transcript");
  write_file(to / "notes", "new notes");
  write_file(to / ".hidden", "new hidden");

  MoveSummary summary;
  ASSERT_TRUE(move_vault_contents(from, to, summary).has_value());
  // Five files moved, four of them under a new name; audio.flac had no counterpart in the
  // destination.
  EXPECT_EQ(summary, (MoveSummary{5, 4}));
  const std::map<std::string, std::string> expected = {
      {".hidden", "new hidden"},
      {".hidden (from previous folder)", "old hidden"},
      {"notes", "new notes"},
      {"notes (from previous folder)", "old notes"},
      {month + "2025-03-10T1400-weekly.md", "new note"},
      {month + "2025-03-10T1400-weekly (from previous folder).md", "earlier clash"},
      {month + "2025-03-10T1400-weekly (from previous folder) 2.md", "old note"},
      {month + "2025-03-10T1400-weekly/transcript.json", "new transcript"},
      {month + "2025-03-10T1400-weekly/transcript (from previous folder).json", "old transcript"},
      {month + "2025-03-10T1400-weekly/audio.flac", "old audio"},
  };
  EXPECT_EQ(files_under(to), expected);
  EXPECT_TRUE(files_under(from).empty());

  // The folder handed in goes too once nothing is left in it, but its parent stays.
  remove_empty_dirs(from);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(fs::exists(temp / "old"));
}

TEST(VaultMove, EmptyFoldersAndContactSubfolders) {
  TempFolder temp;
  write_file(temp / "old/contacts/ana.md", "ana");
  write_file(temp / "old/contacts/archive/bo.md", "bo");
  write_file(temp / "old/meetings/2025/01/a.md", "a");
  write_file(temp / "old/meetings/2025/01/a/transcript.json", "t");
  write_file(temp / "old/meetings/README.MD", "not counted");
  fs::create_directories(temp / "old/meetings/2024/12");
  // Counting is narrower than moving. Of the five files only one meeting and one contact count:
  // the transcript, README.MD and the contact in the archive subfolder do not.
  EXPECT_EQ(count_vault_documents(temp / "old"), (ContentSummary{1, 1}));
  // A vault folder that does not exist counts as empty rather than as an error.
  EXPECT_EQ(count_vault_documents(temp / "nowhere"), (ContentSummary{0, 0}));

  MoveSummary summary;
  ASSERT_TRUE(move_vault_contents(temp / "old/meetings", temp / "new/meetings", summary).has_value());
  ASSERT_TRUE(move_vault_contents(temp / "old/contacts", temp / "new/contacts", summary).has_value());
  // The summary adds up over both calls: three files from meetings and two from contacts,
  // including those the count leaves out.
  EXPECT_EQ(summary, (MoveSummary{5, 0}));
  // A folder without files is recreated in the destination as well, although it adds nothing to
  // the summary.
  EXPECT_TRUE(fs::is_directory(temp / "new/meetings/2024/12"));
  EXPECT_EQ(read_file(temp / "new/contacts/archive/bo.md"), "bo");
  EXPECT_EQ(count_vault_documents(temp / "new"), (ContentSummary{1, 1}));

  // A file left behind keeps its folders; everything empty goes.
  write_file(temp / "old/meetings/2025/02/kept.txt", "kept");
  remove_empty_dirs(temp / "old/meetings");
  remove_empty_dirs(temp / "old/contacts");
  EXPECT_EQ(read_file(temp / "old/meetings/2025/02/kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(temp / "old/meetings/2024"));
  EXPECT_FALSE(fs::exists(temp / "old/meetings/2025/01"));
  EXPECT_FALSE(fs::exists(temp / "old/contacts"));
}

TEST(VaultMove, DestinationInsideTheSourceIsRefusedBeforeAnythingMoves) {
  TempFolder temp;
  const fs::path from = temp / "old/meetings";
  write_file(from / "2025/03/a.md", "a");
  fs::create_directories(temp / "elsewhere");
  // The link leads back into the source, so the last destination in the list is really
  // 2025/archive below it. Comparing the paths as text would not reveal that.
  fs::create_directory_symlink(from / "2025", temp / "elsewhere/link");
  const std::map<std::string, std::string> before = files_under(from);

  // The cases are a new folder inside the source, the source itself, a path with ".." in it and
  // one through the link. The check therefore has to work on resolved paths, even where the last
  // part does not exist yet.
  for (const fs::path& destination :
       {from / "archive", from, from / "2025/03/../03/deeper", temp / "elsewhere/link/archive"}) {
    MoveSummary summary;
    auto refused = move_vault_contents(from, destination, summary);
    ASSERT_FALSE(refused.has_value()) << destination;
    EXPECT_EQ(refused.error().message(), "io: destination is inside the folder being moved");
    EXPECT_EQ(summary, MoveSummary{});
  }
  EXPECT_EQ(files_under(from), before);
  // A refusal must not leave the destination folder behind either.
  EXPECT_FALSE(fs::exists(from / "archive"));

  MoveSummary summary;
  // The length is given because a plain literal would end at the NUL and yield just "bad". System
  // calls would cut the name short in the same way, so it has to be refused explicitly.
  const fs::path with_nul(std::string("bad\0name", 8));
  EXPECT_EQ(move_vault_contents(from, temp / with_nul, summary).error().message(),
            "io: file name contained an unexpected NUL byte");
}

TEST(VaultMove, AFailureHalfWayLosesNothing) {
  TempFolder temp;
  const fs::path from = temp / "old/meetings";
  const fs::path to = temp / "new/meetings";
  for (const char* name : {"2024/11/a.md", "2024/12/b.md", "2025/01/c.md", "2025/02/d.md", "top.md"})
    write_file(from / name, name);
  // A file where the 2025 folder must go stops the move part way. The order in which entries are
  // visited is not fixed, so any number of the others may have moved by then.
  write_file(to / "2025", "a file where a folder must go");
  const std::map<std::string, std::string> before = files_under(from);

  MoveSummary summary;
  auto failed = move_vault_contents(from, to, summary);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), VaultError::Kind::Io);

  std::map<std::string, std::string> after = files_under(from);
  std::map<std::string, std::string> moved = files_under(to);
  // The blocking file was put there by the test and is not part of the move.
  moved.erase("2025");
  // The summary is filled in as files move, so it is accurate even when the call returns an error.
  EXPECT_EQ(moved.size(), summary.moved);
  // Joining what stayed with what arrived has to give back the starting tree, names and contents
  // alike.
  after.merge(moved);
  EXPECT_EQ(after, before);  // each file once, in one tree or the other, intact
}

// The copy path needs a second file system; /dev/shm is one on most machines.
class CrossDeviceMove : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/dev/shm/kelvanto-move-XXXXXX";
    // The struct keyword is needed because a function named stat hides the type of the same name.
    struct stat shm {};
    struct stat tmp {};
    // The order matters: mkdtemp fills in the X characters of the pattern in place, and only then
    // can stat look at the folder. Equal device numbers mean both folders share a file system,
    // where the copy path would not be exercised.
    if (::mkdtemp(pattern.data()) == nullptr || ::stat(pattern.c_str(), &shm) != 0 ||
        ::stat(source.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
      GTEST_SKIP() << "no second file system to move across";
    other = pattern;
  }
  void TearDown() override {
    // Clears the hook even after a failed assertion, so a simulated flush error cannot reach later
    // tests.
    platform::set_sync_failure_hook({});
    // The path is still empty when the set-up skipped the test.
    if (!other.empty()) fs::remove_all(other);
  }

  TempFolder source;
  fs::path other;
};

TEST_F(CrossDeviceMove, CopiesDurablyThenRemovesTheSource) {
  write_file(source / "meetings/a.md", "note a");
  ::chmod((source / "meetings/a.md").c_str(), 0640);
  write_file(source / "target.md", "linked content");
  // The target lies outside the folder being moved. Across file systems the link arrives as a
  // regular file holding the target's content.
  fs::create_symlink(source / "target.md", source / "meetings/link.md");

  MoveSummary summary;
  ASSERT_TRUE(move_vault_contents(source / "meetings", other / "meetings", summary).has_value());
  EXPECT_EQ(summary, (MoveSummary{2, 0}));
  EXPECT_EQ(read_file(other / "meetings/a.md"), "note a");
  EXPECT_EQ(fs::status(other / "meetings/a.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::is_symlink(other / "meetings/link.md"));
  EXPECT_EQ(read_file(other / "meetings/link.md"), "linked content");
  EXPECT_FALSE(fs::exists(source / "meetings/a.md"));
  // symlink_status looks at the link itself instead of at the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(source / "meetings/link.md")));
}

TEST_F(CrossDeviceMove, ACopyThatCannotBeFlushedKeepsTheSource) {
  write_file(source / "meetings/a.md", "note a");
  // Makes flushing fail with an I/O error, as a failing disk would. The source may go only after
  // its copy has been flushed, so the note must still be there.
  platform::set_sync_failure_hook([](int) { return std::make_error_code(std::errc::io_error); });

  MoveSummary summary;
  auto failed = move_vault_contents(source / "meetings", other / "meetings", summary);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(summary.moved, 0u);
  EXPECT_EQ(read_file(source / "meetings/a.md"), "note a");
  // The unflushed copy is removed again, so a later attempt does not run into it as a name clash.
  EXPECT_FALSE(fs::exists(other / "meetings/a.md"));
}

}  // namespace
}  // namespace kelvanto::vault
