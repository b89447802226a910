#include "kelvanto/platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace kelvanto::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelvanto-datadir-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DataDirTest, FollowsXdgDataHomeThenHome) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(app_data_dir(), root_ / "xdg" / "ing.kelvanto.app");
  ::setenv("XDG_DATA_HOME", "", 1);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(app_data_dir(), fs::path(home ? home : "/") / ".local" / "share" / "ing.kelvanto.app");
  if (saved_xdg) {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(DataDirTest, CreatesMissingFoldersPrivately) {
  const fs::path dir = root_ / "a" / "b" / "ing.kelvanto.app";
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  ASSERT_TRUE(create_private_dir(dir));  // already there

  fs::create_directory(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_dir(root_ / "open"));
  EXPECT_EQ(mode_of(root_ / "open"), 0755u);  // an existing folder is left alone
}

TEST_F(DataDirTest, FileInTheWayIsAnError) {
  std::ofstream(root_ / "file") << "x";
  auto result = create_private_dir(root_ / "file");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code.value(), ENOTDIR);
  result = create_private_dir(root_ / "file" / "below");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code.value(), ENOTDIR);
}

}  // namespace
}  // namespace kelvanto::platform
