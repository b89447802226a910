#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::vault {

// The whole file's bytes.
std::expected<std::string, base::IoError> read_side_file(const std::filesystem::path& path);

}  // namespace kelvanto::vault
