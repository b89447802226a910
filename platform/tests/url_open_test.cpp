// Handing links to the desktop's opener: the fake log, and the real opener started without a shell.
#include "kelvanto/platform/url_open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope, then puts the old value back or removes the variable
// if there was none. The environment belongs to the whole process, so a leftover would reach later
// tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> saved_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UrlOpen, TheFakeLogTakesEachLinkInsteadOfTheOpener) {
  base::TempDir dir;
  const fs::path log = dir.path() / "opened.log";
  ScopedEnv fake(kTestOpenUrlLogVariable, log.string());
  // An opener that would fail the call if it were started.
  ScopedEnv path("PATH", (dir.path() / "nothing-here").string());
  ASSERT_TRUE(open_url_detached("https://kelvanto.ing/legal/terms").has_value());
  ASSERT_TRUE(open_url_detached("https://kelvanto.ing/legal/privacy").has_value());
  EXPECT_EQ(read_all(log), "https://kelvanto.ing/legal/terms\nhttps://kelvanto.ing/legal/privacy\n");
}

TEST(UrlOpen, TheOpenerGetsTheLinkAsOneArgumentWithoutAShell) {
  base::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const fs::path opener = dir.path() / "xdg-open";
  {
    // The inner scope closes the script before it is started, since Linux refuses to execute a
    // file still open for writing.
    std::ofstream script(opener);
    // Records the argument count and then each argument, all followed by "|". Writing to a .tmp
    // name and renaming keeps the polling loop from reading half a record.
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
           << ".tmp' '" << seen.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0700);
  // The test folder comes first so that its xdg-open is the one found; the system folders let the
  // script find mv.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ::unsetenv(kTestOpenUrlLogVariable);
  // A shell would split this at the space and the semicolon, run touch and expand $(id).
  const std::string link = "https://kelvanto.ing/a b;touch '" + (dir.path() / "pwned").string() + "'$(id)";
  ASSERT_TRUE(open_url_detached(link).has_value());
  // The opener is reaped in the background; its record appears in one rename.
  for (int i = 0; i < 1000 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_all(seen), "1|" + link + "|");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(UrlOpen, AMissingOpenerIsAnError) {
  base::TempDir dir;
  ScopedEnv path("PATH", (dir.path() / "nothing-here").string());
  ::unsetenv(kTestOpenUrlLogVariable);
  const auto opened = open_url_detached("https://kelvanto.ing/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("No such file"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace kelvanto::platform
