#include "file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

std::expected<std::string, base::IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::IoError::from_errno(err));
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, VaultError> read_utf8_file(const std::filesystem::path& path) {
  // A NUL would cut the name short and open some other file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(VaultError::io("file name contained an unexpected NUL byte"));
  }
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(VaultError::io(text.error()));
  if (!base::unicode::is_valid_utf8(*text))
    return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace kelvanto::vault
