#include "kelvanto/vault/note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/fences.hpp"

namespace kelvanto::vault {

namespace {

std::expected<std::string, VaultError> read_text(const std::filesystem::path& path) {
  // A NUL would cut the name short and open some other file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(VaultError::io("file name contained an unexpected NUL byte"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(VaultError::io(base::IoError::from_errno(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(VaultError::io(base::IoError::from_errno(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::unicode::is_valid_utf8(text))
    return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<Note, VaultError> read_note_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto fenced = split_fences(*text);
  if (!fenced) return std::unexpected(VaultError::frontmatter_missing(path));
  auto header = parse_frontmatter(fenced->header);
  if (!header) return std::unexpected(header.error());
  return Note{path, std::move(*header), std::move(fenced->body)};
}

}  // namespace kelvanto::vault
