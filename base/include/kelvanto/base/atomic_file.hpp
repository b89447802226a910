#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::base {

// Flushes a file descriptor to the device; returns an empty code on success.
using FileSyncFunction = std::function<std::error_code(int fd)>;

// fsync, retried when interrupted.
std::error_code fsync_retrying(int fd);

struct AtomicWriteOptions {
  // File name of the temporary sibling; empty means ".<target file name>.tmp".
  std::string temp_name;
  // Permission bits for a new file, before the umask.
  unsigned mode = 0666;
  // How the temporary file (and the folder) is flushed; empty means `fsync_retrying`.
  FileSyncFunction sync;
  // Also flush the folder after the rename, so the new name itself survives a crash. A failure
  // there is reported although the new contents are already in place.
  bool sync_folder = false;
  // False: a target that exists is kept and the write fails with EEXIST, so of several processes
  // creating one file at once exactly one succeeds, and nobody ever reads it half written.
  bool replace = true;
};

// The hidden temporary sibling used by default: "<folder>/.<file name>.tmp".
std::filesystem::path default_temp_path(const std::filesystem::path& target);

// Replaces `target` with `contents`: writes a temporary sibling in the same folder, flushes it,
// then renames it over the target. The folder is not synced unless asked. On any failure before
// the rename the temporary file is removed and the old target is left as it was.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view contents,
                                                   const AtomicWriteOptions& options = {});

}  // namespace kelvanto::base
