#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvanto/platform/deadline.hpp"

namespace kelvanto::platform {

enum class WriteOutcome { written, timed_out };

// Writes all of `data`, retrying short writes and EINTR. The fd is switched to non-blocking so a
// reader that stops reading cannot hold the writer past the deadline. A reader that is gone
// gives EPIPE (SIGPIPE must be ignored, see ignore_sigpipe).
std::expected<WriteOutcome, std::error_code> write_all(int fd, std::string_view data, const Deadline& deadline);

// What drain_output read from a child's two output streams.
struct DrainedOutput {
  std::string out;
  std::string err;
  bool out_truncated = false;  // bytes past the cap were read and dropped
  bool err_truncated = false;
  bool timed_out = false;      // the deadline came before both streams ended
  std::error_code error;       // the first read or poll failure, if any (that stream counts as ended)
};

struct DrainLimits {
  std::size_t out_max = static_cast<std::size_t>(-1);
  std::size_t err_max = 64 * 1024;
};

// Reads both streams with poll() until each has ended or the deadline passes, keeping at most
// the first `*_max` bytes of each and dropping the rest so the child never blocks on a full
// pipe. Either fd may be -1. Does not close them.
DrainedOutput drain_output(int out_fd, int err_fd, const Deadline& deadline, DrainLimits limits = {});

}  // namespace kelvanto::platform
