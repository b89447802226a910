/*
 * Writes the sidecar's progress lines and its one result or error document. Both kinds of output
 * share a loop that finishes partial writes. A result that cannot be encoded or written turns into
 * a failure, which tries to leave an error document, logs the message and ends the process.
 */
#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::asr_sidecar {
namespace {

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Sets errno so that the caller, which builds its message from it, does not report a stale
    // error.
    if (n == 0) errno = EIO;  // nothing accepted: a failure without its own errno
    if (n <= 0) return false;
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Created or truncated in place. The caller's folder is private; O_NOFOLLOW still refuses a link
// planted at the name.
std::expected<void, std::string> write_file(const std::string& path, std::string_view data) {
  // c_str() would end at the NUL and open a different file.
  if (path.find('\0') != std::string::npos) return std::unexpected("path contains a NUL byte");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno).message());
  const bool written = write_fully(fd, data);
  // Saved because close() may overwrite errno before the message is built.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written) return std::unexpected(base::IoError::from_errno(write_errno).message());
  // Some file systems report a failed write only on closing.
  if (!closed) return std::unexpected(base::IoError::from_errno(errno).message());
  return {};
}

}  // namespace

void logProgress(std::string_view message) {
  std::string line = "[asr-sidecar] ";
  line += message;
  line += '\n';
  (void)write_fully(STDERR_FILENO, line);
}

void fail(const std::string& message, const std::optional<std::string>& out_path) {
  // If encoding fails, the document is skipped, but the message is still logged and the exit
  // status is still 1.
  if (const auto document = transcriber::encode_asr_error({message})) {
    if (out_path) {
      (void)write_file(*out_path, *document);
    } else {
      (void)write_fully(STDOUT_FILENO, *document);
    }
  }
  logProgress(message);
  std::exit(1);
}

void writeResponse(const transcriber::AsrResponse& response, const std::string& out_path) {
  const auto document = transcriber::encode_asr_response(response);
  // fail() tries the same path again, this time with the error document, and does not return.
  if (!document) fail("could not write response to out_path: " + document.error(), out_path);
  if (auto written = write_file(out_path, *document); !written)
    fail("could not write response to out_path: " + written.error(), out_path);
}

}  // namespace kelvanto::asr_sidecar
