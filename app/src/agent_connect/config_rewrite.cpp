/*
 * Replaces a configuration file's content by a rename, so a reader opening it sees the old text or
 * the new, never half of one. safe_rewrite_config_file takes the path's lock, makes the folder,
 * keeps a one-time backup, then writes a temporary file beside the target and renames it into
 * place. Errors come back as text that starts with the step that failed.
 */
#include "kelvanto/app/agent_connect/config_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

std::string os_text(int err) {
  return base::IoError::from_errno(err).message();
}

// Two rewrites of one path would share its temporary file.
std::shared_ptr<std::mutex> path_lock(const fs::path& path) {
  static std::mutex guard;
  static std::map<fs::path, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  // The normalized path is the key, so "a/./b" and "a/b" share one lock. guard covers just this
  // lookup; the caller locks the returned mutex afterwards, so rewrites of different paths don't
  // hold each other up.
  auto& slot = locks[path.lexically_normal()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Content and permission bits, into a backup that must not exist yet. Written beside it and
// renamed into place, so a kill during the copy never leaves a truncated backup for good.
std::expected<void, std::string> copy_to_backup(const fs::path& from, const fs::path& to, mode_t mode) {
  auto bytes = base::read_whole_file(from);
  if (!bytes) return Failure(bytes.error().message());
  base::AtomicWriteOptions options;
  // The name differs from the main temporary file's: for config.toml it is
  // ".config.toml.kelvanto-bak.tmp" against ".config.toml.kelvanto.tmp".
  options.temp_name = "." + to.filename().string() + ".tmp";
  options.mode = mode;
  options.sync_folder = true;
  if (auto written = base::write_file_atomically(to, *bytes, options); !written)
    return Failure(written.error().message());
  return {};
}

}  // namespace

std::expected<void, std::string> safe_rewrite_config_file(const fs::path& path, std::string_view content) {
  const auto turn = path_lock(path);
  std::lock_guard lock(*turn);

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return Failure("create dir failed: " + base::IoError{error}.message());
  }

  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const mode_t old_mode = existing.st_mode & 07777;
  if (exists) {
    fs::path backup = path;
    backup += ".kelvanto-bak";
    struct stat taken {};
    // lstat sees a link itself, even one that leads nowhere, so whatever stands at that name
    // counts as taken. A backup is made only when none is there, so later rewrites leave the first
    // one alone.
    if (::lstat(backup.c_str(), &taken) != 0) {
      if (errno != ENOENT) return Failure("backup failed: " + os_text(errno));
      if (auto copied = copy_to_backup(path, backup, old_mode); !copied)
        return Failure("backup failed: " + copied.error());
    }
  }

  const std::string name = path.has_filename() ? path.filename().string() : std::string("config");
  const fs::path temp = path.parent_path() / ("." + name + ".kelvanto.tmp");
  // A link planted at the temporary name is refused, never written through.
  platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return Failure("open temp failed: " + os_text(errno));
  // The rewrite keeps the old file's permission bits: a 0600 configuration stays private.
  if (exists && ::fchmod(out.get(), old_mode) != 0) return Failure("open temp failed: " + os_text(errno));
  if (auto wrote = write_all(out.get(), content); !wrote)
    return Failure("write failed: " + os_text(wrote.error()));
  // The flush comes before the rename; otherwise a power loss could leave the final name on a file
  // whose content never reached the disk.
  if (auto error = base::fsync_retrying(out.get()))
    return Failure("sync failed: " + base::IoError{error}.message());
  out.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return Failure("rename failed: " + os_text(errno));
  return {};
}

}  // namespace kelvanto::app::agent_connect
