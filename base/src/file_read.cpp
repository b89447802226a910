/*
 * Reads files into memory while limiting what kind of file and how many bytes are accepted. A
 * whole-file read opens the path, checks the type and the reported size, then reads with a bound,
 * because the reported size can be wrong or out of date. Failures come back as errno values
 * wrapped in an IoError. A descriptor returned by open_regular_file belongs to the caller, who
 * must close it.
 */
#include "kelvanto/base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "kelvanto/base/log.hpp"

namespace kelvanto::base {
namespace {

constexpr std::string_view kTarget = "kelvanto_base::file_read";

// At most `limit` + 1 bytes, so a file that grew past the limit (or a procfs file, whose size
// reads 0) is still caught.
std::expected<std::string, IoError> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    // One byte more than allowed is requested: with a limit of 10 and 4 bytes read, room is 7, and
    // an 11th byte proves the file too long. The min keeps the unsigned subtraction from wrapping.
    const std::size_t room = limit - std::min(limit, bytes.size()) + 1;
    const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), room));
    if (got == 0) return bytes;
    if (got > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      if (bytes.size() > limit) return std::unexpected(IoError::from_errno(EFBIG));
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
}

}  // namespace

// Reads from the descriptor's current offset with no size limit, and leaves the descriptor open.
std::expected<std::string, IoError> read_to_end(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) return bytes;
    if (got > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));  // EISDIR for a folder
    }
  }
}

std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before its type can be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat info {};
  int refused = 0;
  // The open descriptor is examined, not the path, so the file checked is the same one that is
  // read later.
  if (::fstat(fd, &info) != 0) {
    refused = errno;
  } else if (S_ISDIR(info.st_mode)) {
    refused = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    log::warn(kTarget, "not reading {}: not a regular file", path.string());
    refused = EINVAL;
  }
  if (refused != 0) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(refused));
  }
  // Reads of a regular file never block; the flag goes so the descriptor behaves as usual.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes) {
  const auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  std::expected<std::string, IoError> bytes;
  // The branches store their result instead of returning, so that all of them reach the close
  // below.
  if (::fstat(*fd, &info) != 0) {
    bytes = std::unexpected(IoError::from_errno(errno));
  } else if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    log::warn(kTarget, "not reading {}: {} bytes, more than the {} read", path.string(), info.st_size,
              max_bytes);
    bytes = std::unexpected(IoError::from_errno(EFBIG));
  } else {
    // A file that passed the size check can still fail here with EFBIG if it yields more bytes
    // than it reported.
    bytes = read_bounded(*fd, max_bytes);
    if (!bytes && bytes.error().code.value() == EFBIG)
      log::warn(kTarget, "not reading {}: more than the {} bytes read", path.string(), max_bytes);
  }
  ::close(*fd);
  return bytes;
}

}  // namespace kelvanto::base
