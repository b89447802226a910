/*
 * Replaces a file's contents by filling a temporary file and renaming it over the target, so a
 * reader of the target finds the old contents or the new ones, not a mix. Write, sync and close
 * run in that order, and the rename happens only after all three succeed. A failure up to and
 * including the rename removes the temporary file. The folder can be synced last, which makes the
 * rename itself durable.
 */
#include "kelvanto/base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvanto::base {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

std::error_code write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may accept only part of the data: if 4 of 10 bytes went out, the next round sends
    // the remaining 6.
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Writes and flushes the temporary file; the descriptor is closed either way.
std::error_code fill_temp(int fd, std::string_view contents, const FileSyncFunction& sync) {
  std::error_code error = write_all(fd, contents);
  // A sync function from the caller takes the place of fsync. After a failed write it is skipped
  // and the write error is kept.
  if (!error) error = sync ? sync(fd) : fsync_retrying(fd);
  // Closing can report a delayed write failure, but it must not hide an earlier error.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::error_code sync_folder_of(const std::filesystem::path& target, const FileSyncFunction& sync) {
  // A bare name such as "a.txt" has an empty parent path, which cannot be opened, so the current
  // folder is used.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error = sync ? sync(fd) : fsync_retrying(fd);
  ::close(fd);
  return error;
}

}  // namespace

std::error_code fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Turns "data/a.json" into "data/.a.json.tmp". Staying in the target's folder matters because a
// rename cannot cross file systems.
std::filesystem::path default_temp_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view contents,
                                                   const AtomicWriteOptions& options) {
  const std::filesystem::path temp =
      options.temp_name.empty() ? default_temp_path(target) : target.parent_path() / options.temp_name;

  // No O_EXCL: a temporary file left by a crash must not block every later save. O_NOFOLLOW keeps a
  // planted link from redirecting the write.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return std::unexpected(IoError{last_error()});

  std::error_code error = fill_temp(fd, contents, options.sync);
  if (!error) {
    const int moved = options.replace
                          ? std::rename(temp.c_str(), target.c_str())
                          : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // Without replace, an existing target makes the call fail with EEXIST and stay untouched.
    if (moved != 0) error = last_error();
  }
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(IoError{error});
  }
  if (options.sync_folder) {
    // The new contents are already in place here, so this error does not mean that the old file
    // survived.
    if (std::error_code folder_error = sync_folder_of(target, options.sync)) {
      return std::unexpected(IoError{folder_error});
    }
  }
  return {};
}

}  // namespace kelvanto::base
