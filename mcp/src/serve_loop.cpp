#include "kelvanto/mcp/serve_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"
#include "kelvanto/mcp/jsonrpc.hpp"
#include "kelvanto/mcp/message_handler.hpp"
#include "kelvanto/mcp/server_log.hpp"

namespace kelvanto::mcp {
namespace {

enum class LineStatus { line, too_long, end, failed };

// Lines of up to `kMaxLineBytes` before their line feed. A longer one is thrown away as it
// arrives, so it never sits in memory whole, and reported once its line feed (or the end of the
// input) is reached.
class LineReader {
 public:
  // The buffer is reserved whole once, so a long line never costs a doubling's spare copy; pages
  // are only touched as bytes arrive.
  explicit LineReader(int fd) : fd_(fd) { buffer_.reserve(kMaxLineBytes + kChunkBytes); }

  LineStatus next(std::string& line) {
    for (;;) {
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        const bool too_long = discarding_ || end > kMaxLineBytes;
        if (!too_long) line.assign(buffer_, 0, end + 1);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        discarding_ = false;
        return too_long ? LineStatus::too_long : LineStatus::line;
      }
      if (buffer_.size() > kMaxLineBytes) discarding_ = true;
      if (discarding_) buffer_.clear();
      scanned_ = buffer_.size();
      char chunk[kChunkBytes];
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
        if (discarding_) {
          discarding_ = false;
          return LineStatus::too_long;
        }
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
  static constexpr std::size_t kChunkBytes = 65536;

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
  std::string error_;
};

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Writes one reply and its line feed; false (after logging) when the output is gone.
bool reply_line(int output_fd, std::string reply) {
  reply.push_back('\n');
  if (auto written = write_all(output_fd, reply); !written) {
    base::log::error(kServerLogTarget, "stdout write error: {}", written.error().message());
    return false;
  }
  return true;
}

std::string line_too_long_reply() {
  return jsonrpc_error(ReplyId{}, kParseError,
                       "invalid JSON: line longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

}  // namespace

void serve_stdio(ServerState& state, int input_fd, int output_fd) {
  LineReader reader(input_fd);
  std::string raw;
  try {
    for (;;) {
      LineStatus status = reader.next(raw);
      if (status == LineStatus::end) return;
      if (status == LineStatus::too_long) {
        if (!reply_line(output_fd, line_too_long_reply())) return;
        continue;
      }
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
      if (reply && !reply_line(output_fd, std::move(*reply))) return;
    }
  } catch (const std::bad_alloc&) {
    base::log::error(kServerLogTarget, "stdin read error: {}", "out of memory");
  }
}

}  // namespace kelvanto::mcp
