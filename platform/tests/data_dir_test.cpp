/*
 * Checks where the app data folder is placed, what happens without a home folder, and how private
 * folders are created. The fixture gives each test an empty folder under the temp directory and
 * removes it afterwards. ScopedEnv changes the environment of the whole test process and puts it
 * back at scope end; a forked child inherits it, which is how the case without an account gets its
 * variables.
 */
#include "kelvanto/platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace kelvanto::platform {
namespace {

namespace fs = std::filesystem;

// Masks off the file type, leaving the permission, setuid, setgid and sticky bits, so a folder's
// mode compares with 0700. If stat fails, the expectation fails and the result is 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart; leftovers under the same id are
    // removed first.
    root_ = fs::temp_directory_path() / ("kelvanto-datadir-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Sets or unsets a variable for one scope; nullptr unsets.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

fs::path account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST_F(DataDirTest, FollowsXdgDataHomeThenHomeThenTheAccountEntry) {
  const std::string xdg = root_ / "xdg";
  const std::string home = root_ / "home";
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // An empty XDG_DATA_HOME or HOME counts as unset: the "" rows expect the same folders as the
  // nullptr rows.
  const Case cases[] = {
      {xdg.c_str(), home.c_str(), fs::path(xdg) / "ing.kelvanto.app"},
      {xdg.c_str(), nullptr, fs::path(xdg) / "ing.kelvanto.app"},
      {"", home.c_str(), fs::path(home) / ".local/share/ing.kelvanto.app"},
      {nullptr, home.c_str(), fs::path(home) / ".local/share/ing.kelvanto.app"},
      {nullptr, "", account_home() / ".local/share/ing.kelvanto.app"},
      {nullptr, nullptr, account_home() / ".local/share/ing.kelvanto.app"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg_env("XDG_DATA_HOME", c.xdg);
    ScopedEnv home_env("HOME", c.home);
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.has_value()) << c.expected;
    EXPECT_EQ(*dir, c.expected);
  }
}

// Runs `check` in a child under a user id with no account entry and returns its exit status.
int exit_status_without_account(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Group first: after setuid the process is no longer root and could not change its group.
    // Status 2 marks a failed switch and 1 a failed check; _exit keeps the child from running the
    // parent's exit handlers.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DataDirTest, NoHomeFolderIsAnError) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account entry";
  ASSERT_EQ(::getpwuid(54321), nullptr);
  ScopedEnv home_env("HOME", nullptr);
  {
    ScopedEnv xdg_env("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(exit_status_without_account([] {
                auto dir = app_data_dir();
                return !home_dir() && !dir && dir.error() == DataDirError::no_home_folder;
              }),
              0);
  }
  // With XDG_DATA_HOME set no home folder is needed, so the same user now gets a path.
  ScopedEnv xdg_env("XDG_DATA_HOME", (root_ / "xdg").c_str());
  EXPECT_EQ(exit_status_without_account([&] { return app_data_dir() == root_ / "xdg" / "ing.kelvanto.app"; }),
            0);
  EXPECT_EQ(message(DataDirError::no_home_folder),
            "no home folder: HOME is not set and the user has no account entry");
}

TEST_F(DataDirTest, CreatesMissingFoldersPrivately) {
  const fs::path dir = root_ / "a" / "b" / "ing.kelvanto.app";
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The folders made on the way must be private as well, not just the last one.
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
  // A file higher up in the path must give the same error as one at its end.
  result = create_private_dir(root_ / "file" / "below");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code.value(), ENOTDIR);
}

}  // namespace
}  // namespace kelvanto::platform
