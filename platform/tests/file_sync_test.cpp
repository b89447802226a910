/*
 * Checks that flushing succeeds on a real temporary file, reports the system's own error for a bad
 * descriptor, and returns whatever error an installed failure hook supplies.
 */
#include "kelvanto/platform/file_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kelvanto::platform {
namespace {

TEST(FileSync, SyncsARealFileAndReportsBadDescriptors) {
  const auto path = std::filesystem::temp_directory_path() / ("kelvanto-sync-" + std::to_string(getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  // A zero std::error_code converts to false, so this expects success.
  EXPECT_FALSE(full_sync(fd));
  ::close(fd);
  std::filesystem::remove(path);

  EXPECT_EQ(full_sync(-1), std::error_code(EBADF, std::system_category()));
}

TEST(FileSync, FailureHookInjectsErrors) {
  int calls = 0;
  set_sync_failure_hook([&](int) {
    ++calls;
    return std::error_code(EIO, std::system_category());
  });
  EXPECT_EQ(full_sync(STDOUT_FILENO), std::error_code(EIO, std::system_category()));
  // The lambda refers to the local counter, so it must be uninstalled before this test returns.
  set_sync_failure_hook({});
  EXPECT_EQ(calls, 1);
  EXPECT_NE(full_sync(-1), std::error_code(EIO, std::system_category()));
}

}  // namespace
}  // namespace kelvanto::platform
