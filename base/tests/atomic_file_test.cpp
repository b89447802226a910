/*
 * Exercises write_file_atomically against a real temporary folder, checking both the result it
 * returns and what is left on disk. Each test writes, reads the target back through read_file and,
 * in several cases, lists the whole folder so that a stray temporary file shows up. The sync hook
 * in AtomicWriteOptions serves as a probe: it runs in the middle of a write, so a test can look at
 * the folder, inspect the descriptor or inject a failure there. The contract held throughout is
 * that a failed write leaves the old content untouched.
 */
#include "kelvanto/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kelvanto::base {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Names are sorted because directory_iterator gives no order. Hidden names are listed too, so a
// leftover ".note.md.tmp" would break the comparison.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The folder name joins the process id and the test name, so tests running in parallel processes
// don't share files.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvanto-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder under the same process id, so it is
    // emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithoutLeavingTheTemporaryFile) {
  const fs::path target = dir_ / "note.md";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // The length is explicit because a plain literal would end at the NUL: 6 bytes of "second", the
  // NUL and 5 of "bytes" make 12.
  ASSERT_TRUE(write_file_atomically(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"note.md"});
}

TEST_F(AtomicFileTest, NewFileGetsModeLessUmask) {
  // The mask belongs to the whole process, so it is pinned here for a known result and put back
  // after the write.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir_ / "a.json", "{}"));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "a.json").c_str(), &info), 0);
  // 0666 less 022 leaves 0644: the mask is honoured and no execute bit is set.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, WritesThroughTheHiddenSiblingOrTheNameGiven) {
  const fs::path target = dir_ / "note.md";
  EXPECT_EQ(default_temp_path(target), dir_ / ".note.md.tmp");

  // One entry per sync call, telling whether the temporary file existed under the expected name at
  // that moment.
  std::vector<bool> temp_seen;
  AtomicWriteOptions options;
  options.sync = [&](int fd) {
    temp_seen.push_back(fs::exists(dir_ / ".note.md.tmp"));
    return fsync_retrying(fd);
  };
  ASSERT_TRUE(write_file_atomically(target, "x", options));

  options.temp_name = "note.md.tmp";
  // The hook is replaced along with the name, since the first one looks for the hidden sibling.
  options.sync = [&](int fd) {
    temp_seen.push_back(fs::exists(dir_ / "note.md.tmp"));
    return fsync_retrying(fd);
  };
  ASSERT_TRUE(write_file_atomically(target, "y", options));
  EXPECT_EQ(temp_seen, (std::vector<bool>{true, true}));
  EXPECT_EQ(read_file(target), "y");
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"note.md"});
}

TEST_F(AtomicFileTest, FolderIsFlushedOnlyWhenAsked) {
  // One entry per sync call, true when the descriptor is a folder. The first write adds false; the
  // second adds false, then true, so the file is flushed before its folder.
  std::vector<bool> synced_folder;
  AtomicWriteOptions options;
  options.sync = [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    synced_folder.push_back(S_ISDIR(info.st_mode));
    return fsync_retrying(fd);
  };
  ASSERT_TRUE(write_file_atomically(dir_ / "a", "1", options));
  options.sync_folder = true;
  ASSERT_TRUE(write_file_atomically(dir_ / "a", "2", options));
  EXPECT_EQ(synced_folder, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(read_file(dir_ / "a"), "2");
}

// Tests run as root, so faults are made from the folder structure rather than from permissions.
TEST_F(AtomicFileTest, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  const fs::path target = dir_ / "note.md";
  ASSERT_TRUE(write_file_atomically(target, "old"));

  // The temporary name is taken by a folder: the open fails.
  fs::create_directory(dir_ / ".note.md.tmp");
  auto result = write_file_atomically(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / ".note.md.tmp"));  // not ours to remove
  fs::remove(dir_ / ".note.md.tmp");

  // The flush fails after the data was written.
  AtomicWriteOptions failing;
  // The hook stands in for a failing disk. The rename must not have happened yet, so the target
  // still reads "old", and the temporary file has to be removed on this path.
  failing.sync = [](int) { return std::error_code(EIO, std::system_category()); };
  result = write_file_atomically(target, "new", failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"note.md"});

  // The rename fails: the target is a folder.
  fs::create_directory(dir_ / "folder.md");
  // A file can't be renamed over a folder, so this fails at the last step, after the temporary
  // file is complete; the listing below shows that it was cleaned up.
  result = write_file_atomically(dir_ / "folder.md", "new");
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.md"));
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"folder.md", "note.md"}));
}

TEST_F(AtomicFileTest, WithoutReplaceAnExistingTargetIsKept) {
  const fs::path target = dir_ / "vault.json";
  AtomicWriteOptions options;
  options.replace = false;
  ASSERT_TRUE(write_file_atomically(target, "first", options));
  const auto second = write_file_atomically(target, "second", options);
  ASSERT_FALSE(second);
  // Comparing with std::errc matches by meaning, so the test doesn't depend on the category the
  // code came from.
  EXPECT_EQ(second.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"vault.json"});
}

TEST_F(AtomicFileTest, ParentThatIsAFileFails) {
  std::ofstream(dir_ / "plain") << "data";
  // A path component that is a regular file gives ENOTDIR, which is number 20 on Linux.
  const auto result = write_file_atomically(dir_ / "plain" / "note.md", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir_ / "plain"), "data");
}

TEST_F(AtomicFileTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "precious";
  fs::create_symlink(outside, dir_ / ".note.md.tmp");
  // Following the link would have truncated outside.txt, so the write has to fail instead, and
  // without creating the target.
  EXPECT_FALSE(write_file_atomically(dir_ / "note.md", "x"));
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "note.md"));
}

}  // namespace
}  // namespace kelvanto::base
