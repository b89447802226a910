/*
 * Moves the contents of one folder into another without overwriting what is there, and counts
 * documents and clears emptied folders around such a move. move_vault_contents checks the two
 * paths, then move_tree walks the source and hands each entry that is not a folder to move_file,
 * which picks a free name and lets place rename or copy it. Counts build up in the caller's
 * MoveSummary, so after an error it still tells what had moved by then. The source folders stay
 * behind; remove_empty_dirs is a separate step, to be run after the move.
 */
#include "kelvanto/vault/vault_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "kelvanto/platform/file_sync.hpp"
#include "vault_move_paths.hpp"

namespace kelvanto::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

VaultError io_error(int err) {
  return VaultError::io(base::IoError::from_errno(err));
}

VaultError io_error(const std::error_code& error) {
  return VaultError::io(base::IoError{error});
}

// The system calls below take C strings, which end at the first NUL, so such a path would silently
// name a different file.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// "<stem> (from previous folder)[ n][.ext]": the n-th free name for a clash (n from 1).
std::string collision_name(const fs::path& name, std::size_t attempt) {
  // For "a.md", attempt 1 gives "a (from previous folder).md" and attempt 2 gives "a (from
  // previous folder) 2.md".
  std::string candidate = name.stem().string() + " (from previous folder)";
  if (attempt > 1) candidate += " " + std::to_string(attempt);
  return candidate + name.extension().string();
}

// A look-up error counts as absent, and so does a link whose target is missing. This is only a
// first filter; the rename or create that follows can still answer taken.
bool exists_following_links(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Flushing a file does not by itself make its name durable; the folder that holds the entry has to
// be flushed as well.
std::expected<void, VaultError> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  const std::error_code synced = platform::full_sync(fd);
  ::close(fd);
  if (synced) return std::unexpected(io_error(synced));
  return {};
}

// Outcomes that are not errors: taken makes move_file try the next name, other_file_system makes
// place fall back to copying.
enum class Placed { done, taken, other_file_system };

// Never replaces an existing target.
std::expected<Placed, VaultError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::done;
  if (errno == EEXIST) return Placed::taken;
  if (errno == EXDEV) return Placed::other_file_system;
  // EINVAL is how renameat2 reports a file system without support for RENAME_NOREPLACE; other
  // errors are final.
  if (errno != EINVAL) return std::unexpected(io_error(errno));
  // The file system cannot refuse by itself; the check before already found the name free.
  if (::rename(from.c_str(), to.c_str()) == 0) return Placed::done;
  if (errno == EXDEV) return Placed::other_file_system;
  return std::unexpected(io_error(errno));
}

std::expected<void, VaultError> copy_contents(int in, int out) {
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (got == 0) return {};
    // write may accept less than asked: of 65536 bytes read, a first write of 40000 leaves 25536
    // for the next round.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno));
      }
      written += put;
    }
  }
}

// Content and permission bits into a new file, flushed to the device with its folder before the
// caller may remove the source. A failed copy leaves no partial target behind.
std::expected<Placed, VaultError> copy_durably(const fs::path& from, const fs::path& to) {
  // Links are followed; O_NONBLOCK keeps a FIFO from hanging the move.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(io_error(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(in);
    return std::unexpected(io_error(err));
  }
  const mode_t mode = info.st_mode & 07777;
  // O_EXCL makes the create fail with EEXIST on an existing name, even a dangling link, so nothing
  // is overwritten.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return Placed::taken;
    return std::unexpected(io_error(err));
  }
  std::expected<void, VaultError> result = copy_contents(in, out);
  ::close(in);
  // The mode given to open was reduced by the umask; this sets the full permission bits.
  if (result && ::fchmod(out, mode) != 0) result = std::unexpected(io_error(errno));
  if (result) {
    if (const std::error_code synced = platform::full_sync(out)) result = std::unexpected(io_error(synced));
  }
  // close can report a late write error. It counts only if nothing failed earlier, so the first
  // error is the one returned.
  if (::close(out) != 0 && result) result = std::unexpected(io_error(errno));
  if (result) result = sync_folder(to.parent_path());
  if (!result) {
    ::unlink(to.c_str());
    return std::unexpected(std::move(result.error()));
  }
  return Placed::done;
}

// Renamed when possible; copied and then removed across file systems, and always for a link,
// whose target's content is what moves.
std::expected<Placed, VaultError> place(const fs::path& from, const fs::path& to, bool is_link) {
  // Renaming a link would move the link itself, and a relative target could then point nowhere.
  if (!is_link) {
    auto renamed = rename_no_replace(from, to);
    if (!renamed || *renamed != Placed::other_file_system) return renamed;
  }
  auto copied = copy_durably(from, to);
  if (!copied || *copied == Placed::taken) return copied;
  // Reached only once the copy is on the device. For a link this removes the link and leaves its
  // target alone.
  if (::unlink(from.c_str()) != 0) return std::unexpected(io_error(errno));
  return Placed::done;
}

std::expected<void, VaultError> move_file(const fs::path& from, const fs::path& folder, bool is_link,
                                          MoveSummary& summary) {
  const fs::path name = from.filename();
  // Attempt 0 is the file's own name; each clash, seen beforehand or reported by place, moves on
  // to the next numbered name.
  for (std::size_t attempt = 0;; ++attempt) {
    const fs::path target = folder / (attempt == 0 ? name : fs::path(collision_name(name, attempt)));
    if (exists_following_links(target)) continue;
    auto placed = place(from, target, is_link);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (*placed == Placed::taken) continue;
    if (attempt > 0) ++summary.renamed_on_collision;
    ++summary.moved;
    return {};
  }
}

// Merges into folders that already exist, since create_directories accepts them; only files get
// new names on a clash. Empty source folders are recreated too.
std::expected<void, VaultError> move_tree(const fs::path& source, const fs::path& destination,
                                          MoveSummary& summary) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return std::unexpected(io_error(error));
  fs::directory_iterator it(source, error);
  if (error) return std::unexpected(io_error(error));
  bool placed_files = false;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) return std::unexpected(io_error(error));
    const fs::path& path = it->path();
    // The status is that of the entry itself, so a link to a folder is not walked and cannot lead
    // out of the source or into a cycle.
    if (fs::is_directory(status)) {
      if (auto moved = move_tree(path, destination / path.filename(), summary); !moved) return moved;
    } else {
      if (auto moved = move_file(path, destination, fs::is_symlink(status), summary); !moved) return moved;
      placed_files = true;
    }
  }
  if (error) return std::unexpected(io_error(error));
  // The renamed entries themselves must survive a crash too.
  if (placed_files) return sync_folder(destination);
  return {};
}

// A best-effort count: a folder that cannot be opened adds 0 and an entry without a readable
// status is skipped. The match on ".md" is case-sensitive.
std::uint64_t count_markdown(const fs::path& folder, bool recursive) {
  std::uint64_t count = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) {
      error.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      if (recursive) count += count_markdown(it->path(), true);
    } else if (it->path().extension() == ".md") {
      ++count;
    }
  }
  return count;
}

}  // namespace

// Meetings are counted at every depth, contacts only directly in their folder.
ContentSummary count_vault_documents(const fs::path& root) {
  return ContentSummary{count_markdown(root / "meetings", true), count_markdown(root / "contacts", false)};
}

std::expected<void, VaultError> move_vault_contents(const fs::path& source, const fs::path& destination,
                                                    MoveSummary& summary) {
  if (has_nul(source) || has_nul(destination)) return std::unexpected(VaultError::io(kNulInPath));
  // Otherwise the walk would list the folders it creates and never end.
  const fs::path resolved_source = resolved_path(source);
  const fs::path resolved_destination = resolved_path(destination);
  // An empty path means it could not be resolved, so there is nothing to compare. Equal paths
  // count as within, so moving a folder onto itself is refused as well.
  if (!resolved_source.empty() && !resolved_destination.empty() &&
      path_is_within(resolved_destination, resolved_source))
    return std::unexpected(VaultError::io("destination is inside the folder being moved"));
  return move_tree(source, destination, summary);
}

// Works from the deepest folders up, so a parent holding only empty folders is empty by its own
// turn. The starting folder goes too if nothing is left in it.
void remove_empty_dirs(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) {
      error.clear();
      continue;
    }
    if (fs::is_directory(status)) remove_empty_dirs(it->path());
  }
  ::rmdir(folder.c_str());  // fails, as it should, while anything is left inside
}

}  // namespace kelvanto::vault
