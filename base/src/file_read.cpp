#include "kelvanto/base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kelvanto::base {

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

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto bytes = read_to_end(fd);
  ::close(fd);
  return bytes;
}

}  // namespace kelvanto::base
