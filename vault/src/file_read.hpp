#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// The whole file, which must be UTF-8 text. A name with a NUL is refused before anything is opened.
std::expected<std::string, VaultError> read_utf8_file(const std::filesystem::path& path);

}  // namespace kelvanto::vault
