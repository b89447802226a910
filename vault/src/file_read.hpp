#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// What is read of a note or contact file at most: header and body of a meeting of many hours are
// a few hundred kilobytes; the full-text index takes the body whole.
inline constexpr std::size_t kNoteFileLimit = std::size_t{16} << 20;

// The whole file, which must be UTF-8 text and a regular file of at most `kNoteFileLimit` bytes.
// A name with a NUL is refused before anything is opened.
std::expected<std::string, VaultError> read_utf8_file(const std::filesystem::path& path);

}  // namespace kelvanto::vault
