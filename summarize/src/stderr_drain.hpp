#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// What both companion clients do with the companion's standard error.
namespace kelvanto::summarize::detail {

// The last free-text lines of standard error, oldest first, shared with the draining thread.
class StderrTail {
 public:
  void push(std::string line);
  // The lines joined by " | " (empty when there are none).
  std::string joined() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Reads standard error line by line until its end (or `cancel_fd` becomes readable): progress
// lines go to `on_progress`, other lines, without trailing white space and cut at 8 KiB, to the
// tail. After a line that is not UTF-8 nothing more is looked at, but the stream is still read
// to its end so the companion never blocks on a full pipe. Does not close `fd`.
void drain_companion_stderr(int fd, int cancel_fd, StderrTail& tail,
                            const std::function<void(std::uint64_t, std::uint64_t)>& on_progress);

}  // namespace kelvanto::summarize::detail
