/*
 * Opens a URL in the desktop's handler by starting xdg-open, and returns without waiting for it:
 * success means the program started, not that a page opened. When the log variable is set and not
 * empty, the URL is appended to that file instead and nothing is started.
 */
#include "kelvanto/platform/url_open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kelvanto/base/io_error.hpp"

extern char** environ;

namespace kelvanto::platform {

std::expected<void, std::string> open_url_detached(const std::string& url) {
  if (const char* log_path = std::getenv(kTestOpenUrlLogVariable); log_path != nullptr && *log_path != '\0') {
    std::ofstream log(log_path, std::ios::app);
    log << url << '\n';
    if (!log) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (const int failed = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
      failed != 0)
    return std::unexpected(base::IoError::from_errno(failed).message());
  // Reaps xdg-open in the background, so it does not stay a zombie; its exit status is dropped.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kelvanto::platform
