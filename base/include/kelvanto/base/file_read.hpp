#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::base {

// What `read_whole_file` reads at most unless told otherwise: far above any file the program
// writes, low enough that a crafted file cannot take the memory.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;

// A descriptor open for reading on a regular file, which the caller closes. The file is opened
// without blocking (a FIFO or a device never holds the caller) and anything but a regular file
// is refused: a folder with EISDIR, anything else with EINVAL, logged with the path. `flags` adds
// to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, say).
std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags = 0);

// The rest of an open file, up to its end; an interrupted read is retried. The descriptor stays
// open for the caller to close.
std::expected<std::string, IoError> read_to_end(int fd);

// The whole file's bytes. The file is opened without blocking (a FIFO or a device never holds the
// caller), and anything but a regular file is refused with EINVAL; a file larger than
// `max_bytes` is refused with EFBIG before it is read. Both refusals are logged with the path.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = kDefaultReadLimit);

}  // namespace kelvanto::base
