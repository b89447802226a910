#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "kelvanto/platform/deadline.hpp"

namespace kelvanto::platform {

// Reads lines from a pipe or socket through a fixed buffer (8 KiB by default), one read() per
// refill, waiting with poll() so that every read can stop at a deadline. Does not own the fd.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t buffer_size = 8192);

  enum class Status {
    line,       // a line up to and including its line feed, or the last bytes before the end
    eof,        // the stream ended with nothing pending
    timeout,    // the deadline passed; bytes read so far stay pending for the next call
    too_long,   // the line exceeds the limit (with Overflow::fail); the reader is then spent
    cancelled,  // the cancel fd became readable
    error,      // read() or poll() failed
  };
  enum class Overflow {
    fail,      // stop with too_long
    truncate,  // keep the first `max_line` bytes, read and drop the rest of the line
  };
  struct Options {
    Deadline deadline;
    std::size_t max_line = 16 * 1024 * 1024;
    Overflow overflow = Overflow::fail;
    int cancel_fd = -1;  // polled beside the stream when >= 0
  };
  struct Result {
    Status status = Status::eof;
    std::string line;  // with its line feed when it had one
    std::error_code error;
  };

  Result read_line(const Options& options);
  Result read_line() { return read_line(Options{}); }

 private:
  enum class Fill { data, eof, timeout, cancelled, error };
  Fill fill(const Options& options, std::error_code& error);

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string pending_;
  bool dropping_ = false;  // inside the cut-off rest of an over-long line
};

}  // namespace kelvanto::platform
