/*
 * Keeps a file of provisional text lines that opens with a fixed header: it opens or resumes the
 * file, appends one line per result, and picks the lines back out of the file's text. The writer
 * owns the file descriptor and closes it when destroyed.
 */
#include "kelvanto/vault/live_partial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {
namespace {

// Stops the build if the header's length changes. provisional_lines compares the header exactly,
// so files written with another one would show it as content.
static_assert(live_partials_header.size() == 85);

// A write may take only part of the bytes, so the rest is sent again; an interrupted call is
// retried.
std::expected<void, base::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// The lines are views into `text`, which must outlive them. An unfinished last line is returned as
// well.
std::vector<std::string_view> provisional_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The header is dropped wherever it appears, not just at the top.
    if (base::unicode::is_blank(line) || line == live_partials_header) continue;
    lines.push_back(line);
  }
  return lines;
}

std::expected<LivePartialsWriter, base::IoError> LivePartialsWriter::open(const std::filesystem::path& path) {
  // Exclusive creation tells a new file (which gets the header) from one being resumed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  // Takes over the descriptor before the header is written, so a failed write still closes it.
  LivePartialsWriter writer(fd);
  if (created) {
    std::string header(live_partials_header);
    header += '\n';
    if (auto written = write_all(fd, header); !written) return std::unexpected(written.error());
  }
  return writer;
}

// The source is left with -1, so only one writer closes the descriptor.
LivePartialsWriter::LivePartialsWriter(LivePartialsWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LivePartialsWriter& LivePartialsWriter::operator=(LivePartialsWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LivePartialsWriter::~LivePartialsWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, base::IoError> append_live_partial_line(LivePartialsWriter& writer,
                                                            std::string_view text) {
  // Line breaks inside a result become spaces, because each line stands for one result: "a\nb" is
  // stored as "a b".
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  // One write call per line, so a reader never sees two results run together.
  return write_all(writer.fd(), line);
}

}  // namespace kelvanto::vault
