#include "index_use.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::string_view kLogTarget = "kelvanto_vault::index";

std::filesystem::path with_suffix(const std::filesystem::path& index, std::string_view suffix) {
  return index.string() + std::string(suffix);
}

// The file's identity, size and modification time, or nothing when it cannot be stat'ed.
std::optional<std::string> identity_of(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return fmt::format("{} {} {} {}.{:09d}\n", info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec);
}

// A log of writes not yet in the main file means the last user did not close it.
bool log_left_behind(const std::filesystem::path& index) {
  struct stat info {};
  return ::stat(with_suffix(index, "-wal").c_str(), &info) == 0 && info.st_size > 0;
}

// Flushes the folder's entries to disk; a missing one needs nothing. Never the index itself: closing
// a descriptor of ours on it would drop SQLite's locks on it.
void flush_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)base::fsync_retrying(fd);
  ::close(fd);
}

// An index whose writes were left unflushed when the machine stopped may be torn: it goes, and
// the next scan builds it from the notes.
void remove_if_torn(const std::filesystem::path& index) {
  std::error_code error;
  if (!std::filesystem::exists(with_suffix(index, ".unsynced"), error)) return;
  base::log::warn(kLogTarget, "the index {} was left with unflushed writes; building it afresh",
                  index.string());
  for (std::string_view suffix : {"", "-wal", "-shm", ".clean", ".unsynced"}) {
    std::filesystem::remove(with_suffix(index, suffix), error);
  }
}

bool as_recorded(const std::filesystem::path& index) {
  const auto now = identity_of(index);
  if (!now || log_left_behind(index)) return false;
  auto recorded = base::read_whole_file(with_suffix(index, ".clean"), 4096);
  return recorded && *recorded == *now;
}

// An index this handle is about to create holds nothing that could be damaged: what it writes
// there is as trusted as what it writes into one a clean close left.
bool not_made_yet(const std::filesystem::path& index) {
  std::error_code error;
  return !std::filesystem::exists(index, error) && !error &&
         !std::filesystem::exists(with_suffix(index, "-wal"), error) && !error;
}

}  // namespace

IndexUse::IndexUse(const std::filesystem::path& index, bool tracked) : index_(index) {
  if (!tracked) return;
  fd_ = ::open(with_suffix(index, ".users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    remove_if_torn(index);
    known_clean_ = as_recorded(index) || not_made_yet(index);
  } else {
    known_clean_ = true;
  }
  // A handle that opens it meanwhile sees it shared and trusts the check this one starts.
  while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

IndexUse::~IndexUse() {
  if (fd_ >= 0) ::close(fd_);
}

bool IndexUse::begin_unsynced() {
  if (fd_ < 0) return false;
  const std::filesystem::path marker = with_suffix(index_, ".unsynced");
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool flushed = !base::fsync_retrying(fd);
  ::close(fd);
  flush_folder(index_.parent_path());
  return flushed;
}

void IndexUse::end_unsynced() {
  std::error_code ignored;
  std::filesystem::remove(with_suffix(index_, ".unsynced"), ignored);
  flush_folder(index_.parent_path());
}

bool IndexUse::alone() {
  return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void IndexUse::close(bool healthy) {
  if (fd_ < 0) return;
  if (healthy && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && !log_left_behind(index_)) {
    if (const auto now = identity_of(index_)) {
      if (auto written = base::write_file_atomically(with_suffix(index_, ".clean"), *now); !written) {
        base::log::debug(kLogTarget, "could not record the index as clean: {}", written.error().message());
      }
    }
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kelvanto::vault
