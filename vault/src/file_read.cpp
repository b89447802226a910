#include "file_read.hpp"

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

std::expected<std::string, VaultError> read_utf8_file(const std::filesystem::path& path) {
  // A NUL would cut the name short and open some other file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(VaultError::io("file name contained an unexpected NUL byte"));
  }
  auto text = base::read_whole_file(path, kNoteFileLimit);
  if (!text) return std::unexpected(VaultError::io(text.error()));
  if (!base::unicode::is_valid_utf8(*text))
    return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace kelvanto::vault
