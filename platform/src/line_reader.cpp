/*
 * Splits a descriptor's bytes into lines, with a deadline, a cancel descriptor and a length limit.
 * read_line consumes the unread range from begin_ to end_ in buffer_ and calls fill when it is
 * empty. The line so far gathers in pending_, and dropping_ marks one whose excess is being
 * skipped; both last across calls.
 */
#include "kelvanto/platform/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvanto::platform {

// At least one byte, since a zero-sized read returns 0 and would look like the end of the stream.
LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

LineReader::Fill LineReader::fill(const Options& options, std::error_code& error) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {options.cancel_fd, POLLIN, 0}};
  const nfds_t count = options.cancel_fd >= 0 ? 2 : 1;
  for (;;) {
    // The timeout is worked out again on each round, so interruptions do not extend the deadline.
    const int ready = ::poll(fds, count, poll_timeout_ms(options.deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = {errno, std::system_category()};
      return Fill::error;
    }
    if (ready == 0) return Fill::timeout;
    // Cancelling wins even when data is ready too, and a hang-up on that descriptor also counts.
    if (count == 2 && fds[1].revents != 0) return Fill::cancelled;
    break;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return Fill::data;
    }
    if (got == 0) return Fill::eof;
    if (errno == EINTR) continue;
    error = {errno, std::system_category()};
    return Fill::error;
  }
}

LineReader::Result LineReader::read_line(const Options& options) {
  Result result;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const std::size_t available = end_ - begin_;
      const void* newline = std::memchr(start, '\n', available);
      const std::size_t take =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : available;
      begin_ += take;
      if (!dropping_) {
        // The newline counts towards max_line. With a limit of 5 and 3 bytes pending, room is 2,
        // so a piece of 4 overflows and, unless overflow fails, adds only its first 2 bytes.
        const std::size_t room = options.max_line > pending_.size() ? options.max_line - pending_.size() : 0;
        if (take > room) {
          if (options.overflow == Overflow::fail) {
            result.status = Status::too_long;
            pending_.clear();
            // Drops the unread bytes as well, so the next call need not resume at the start of a
            // line.
            begin_ = end_ = 0;
            return result;
          }
          pending_.append(start, room);
          dropping_ = true;
        } else {
          pending_.append(start, take);
        }
      }
      if (newline) {
        dropping_ = false;
        result.status = Status::line;
        result.line = std::move(pending_);
        pending_.clear();
        return result;
      }
      continue;
    }
    switch (fill(options, result.error)) {
      case Fill::data:
        continue;
      case Fill::eof:
        dropping_ = false;
        // A last line without a newline is still returned as a line; the call after it reports
        // eof.
        result.status = pending_.empty() ? Status::eof : Status::line;
        result.line = std::move(pending_);
        pending_.clear();
        return result;
      case Fill::timeout:
        // Here, as on cancel or error, pending_ is kept, so a later call continues the same line.
        result.status = Status::timeout;
        return result;
      case Fill::cancelled:
        result.status = Status::cancelled;
        return result;
      case Fill::error:
        result.status = Status::error;
        return result;
    }
  }
}

}  // namespace kelvanto::platform
