/*
 * Wraps the POSIX file calls the audit needs, so that failures come back as AuditError values.
 * Locking, reading and writing carry on after a signal interrupts them. Functions given a
 * descriptor leave it open for its owner, while those that open a path hold it in a UniqueFd,
 * which closes it on every return.
 */
#include "kelvanto/mcp_audit/audit_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelvanto/platform/file_sync.hpp"

namespace kelvanto::mcp {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then store -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, AuditError> lock_file(int fd, LockMode mode) {
  int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  // Blocks until the lock is granted. The lock belongs to the open file description, so a second
  // open of the same file contends with it even inside one process.
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return std::unexpected(AuditError::from_errno(errno));
  }
  return {};
}

void unlock_file(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

std::expected<FileIdentity, AuditError> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AuditError::from_errno(errno));
  // Device and inode together name the file itself, so comparing this with identity_of_path shows
  // whether a path still leads to the open file.
  return FileIdentity{st.st_dev, st.st_ino};
}

// By name, never by opening: closing any descriptor of the state database would drop the locks
// SQLite holds on it for this process, after which another server closing its connection takes
// itself for the last one and removes the write-ahead log still in use here.
std::expected<FileIdentity, AuditError> identity_of_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(AuditError::from_errno(errno));
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<void, AuditError> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AuditError::from_io(base::IoError{ec}));
  return {};
}

std::expected<void, AuditError> flush_file(int fd) {
  if (std::error_code ec = platform::full_sync(fd))
    return std::unexpected(AuditError::from_io(base::IoError{ec}));
  return {};
}

std::expected<void, AuditError> flush_folder(const std::filesystem::path& folder) {
  // A new or renamed entry survives a crash only once its folder is flushed as well.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AuditError::from_errno(errno));
  return flush_file(fd.get());
}

std::expected<std::string, AuditError> read_all(int fd) {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // Reading by offset starts at byte 0 wherever the descriptor stands, and leaves its position
    // unchanged.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AuditError::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::expected<std::optional<std::string>, AuditError> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is an empty optional, while a file with no bytes gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AuditError::from_errno(errno));
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, AuditError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AuditError::from_errno(errno));
    }
    // A write may take only part: if 4 of 10 bytes go out, the next turn sends the other 6. After
    // a failure the bytes already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::uint64_t, AuditError> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(AuditError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kelvanto::mcp
