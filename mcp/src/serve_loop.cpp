#include "kelvanto/mcp/serve_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/audit_files.hpp"
#include "kelvanto/mcp/message_handler.hpp"
#include "kelvanto/mcp/server_log.hpp"

namespace kelvanto::mcp {
namespace {

enum class LineStatus { line, end, failed };

// Lines of any length, each read whole before it is handled.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  LineStatus next(std::string& line) {
    for (;;) {
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, 0, end + 1);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return LineStatus::line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF) n = 0;
      }
      if (n < 0) {
        error_ = base::IoError::from_errno(errno).message();
        return LineStatus::failed;
      }
      if (n == 0) {
        if (buffer_.empty()) return LineStatus::end;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return LineStatus::line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::string error_;
};

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void serve_stdio(ServerState& state, int input_fd, int output_fd) {
  LineReader reader(input_fd);
  std::string raw;
  try {
    for (;;) {
      LineStatus status = reader.next(raw);
      if (status == LineStatus::end) return;
      if (status == LineStatus::failed) {
        base::log::error(kServerLogTarget, "stdin read error: {}", reader.error());
        return;
      }
      if (!base::unicode::is_valid_utf8(raw)) {
        base::log::error(kServerLogTarget, "stdin read error: {}", "stream did not contain valid UTF-8");
        return;
      }
      std::string_view line = without_line_end(raw);
      if (base::unicode::is_blank(line)) continue;
      std::optional<std::string> reply = handle_message(state, line);
      if (!reply) continue;
      reply->push_back('\n');
      if (auto written = write_all(output_fd, *reply); !written) {
        base::log::error(kServerLogTarget, "stdout write error: {}", written.error().message());
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    base::log::error(kServerLogTarget, "stdin read error: {}", "out of memory");
  }
}

}  // namespace kelvanto::mcp
