/*
 * Moves bytes through pipes under one deadline: write_all sends a whole buffer, drain_output
 * collects two streams until both end. Both wait in poll with the timeout worked out anew each
 * round, so the deadline bounds the whole call rather than a single wait. drain_output serves its
 * streams in one loop through read_some, since reading one after the other could leave a writer
 * stuck on the full pipe nobody reads.
 */
#include "kelvanto/platform/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kelvanto::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Stream {
  int fd;
  std::string* text;
  std::size_t max;
  bool* truncated;
};

// One read; false once the stream has ended (or failed).
bool read_some(Stream& stream, std::error_code& first_error) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
    if (got > 0) {
      const std::size_t n = static_cast<std::size_t>(got);
      // Bytes past the limit are still read and dropped, so the writer does not stall on a full
      // pipe. With max 10000 and 8192 held, a read of 4096 keeps 1808 and sets truncated.
      const std::size_t room = stream.max > stream.text->size() ? stream.max - stream.text->size() : 0;
      stream.text->append(buffer, std::min(n, room));
      if (n > room) *stream.truncated = true;
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && !first_error) first_error = last_error();
    return false;
  }
}

}  // namespace

std::expected<WriteOutcome, std::error_code> write_all(int fd, std::string_view data, const Deadline& deadline) {
  // A blocking write to a full pipe could outlast the deadline, so the descriptor is made
  // non-blocking; it stays so after the return.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK)) {
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote > 0) {
      data.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, poll_timeout_ms(deadline));
    if (ready == 0) return WriteOutcome::timed_out;
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
  }
  return WriteOutcome::written;
}

DrainedOutput drain_output(int out_fd, int err_fd, const Deadline& deadline, DrainLimits limits) {
  DrainedOutput result;
  Stream streams[2] = {{out_fd, &result.out, limits.out_max, &result.out_truncated},
                       {err_fd, &result.err, limits.err_max, &result.err_truncated}};
  bool open[2] = {out_fd >= 0, err_fd >= 0};
  while (open[0] || open[1]) {
    pollfd fds[2];
    // Maps a poll slot back to its stream: once stdout has ended, slot 0 stands for stream 1.
    int index[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      fds[count] = {streams[i].fd, POLLIN, 0};
      index[count++] = i;
    }
    const int ready = ::poll(fds, count, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!result.error) result.error = last_error();
      break;
    }
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // A hang-up or error also sets revents, though only POLLIN was asked for; the read then
      // reports the end.
      if (fds[k].revents == 0) continue;
      const int i = index[k];
      open[i] = read_some(streams[i], result.error);
    }
  }
  return result;
}

}  // namespace kelvanto::platform
