#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::base {

// The rest of an open file, up to its end; an interrupted read is retried. The descriptor stays
// open for the caller to close.
std::expected<std::string, IoError> read_to_end(int fd);

// The whole file's bytes.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace kelvanto::base
