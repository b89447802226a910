#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Per-note edit locks: whoever reads, changes and rewrites a note (its file, side files and index
// row) holds that note's lock for the whole sequence. Taken before the index mutex, never while
// holding it.
namespace kelvanto::vault {

// Guards nothing but the right to rewrite one note. Usable with std::lock_guard / unique_lock.
class NoteLock {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Key → lock. Entries are created on first request and kept for the life of the map.
class NoteLockMap {
 public:
  std::shared_ptr<NoteLock> get(std::string_view key);
  std::size_t size() const;

  // Held by whoever picks a free note file name, until the file of that name exists, so two
  // writers never settle on the same name. Taken after a note's edit lock, before the index mutex.
  std::mutex& naming_mutex() { return naming_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::mutex naming_mutex_;
  std::map<std::string, std::shared_ptr<NoteLock>, std::less<>> locks_;
};

// The one map shared by every vault handle open on `canonical_root` in this process, so two
// handles on the same folder can never rewrite one note at the same time. Kept alive by its
// holders; a later handle on the same folder after all are gone gets a fresh map.
std::shared_ptr<NoteLockMap> shared_note_lock_map(const std::filesystem::path& canonical_root);

}  // namespace kelvanto::vault
