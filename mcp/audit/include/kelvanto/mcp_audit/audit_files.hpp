#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp_audit/audit_error.hpp"

namespace kelvanto::mcp {

// File-system pieces of the audit: an owned descriptor, whole-file advisory locks, identity by
// device and inode, whole-file reads and the full flush.

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class LockMode { shared, exclusive };

std::expected<void, AuditError> lock_file(int fd, LockMode mode);
void unlock_file(int fd);

std::expected<FileIdentity, AuditError> identity_of(int fd);
// Opens the path for reading and reports what it names now.
std::expected<FileIdentity, AuditError> identity_of_path(const std::filesystem::path& path);

std::expected<void, AuditError> create_folders(const std::filesystem::path& folder);
// fsync, retried while interrupted (Linux has no separate full-flush request).
std::expected<void, AuditError> flush_file(int fd);
std::expected<void, AuditError> flush_folder(const std::filesystem::path& folder);

std::expected<std::string, AuditError> read_all(int fd);
// nullopt when the file does not exist; other failures are errors.
std::expected<std::optional<std::string>, AuditError> read_file_if_exists(const std::filesystem::path& path);
std::expected<void, AuditError> write_all(int fd, std::string_view bytes);
std::expected<std::uint64_t, AuditError> file_size(const std::filesystem::path& path);

}  // namespace kelvanto::mcp
