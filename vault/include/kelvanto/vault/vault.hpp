#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/note_locks.hpp"
#include "kelvanto/vault/vault_info.hpp"

namespace kelvanto::vault {

class FullTextCheck;
class IndexUse;

// The index connection with the vault's index mutex held for as long as this lives.
class LockedIndex {
 public:
  LockedIndex(std::mutex& mutex, VaultIndex& index) : lock_(mutex), index_(&index) {}

  VaultIndex& operator*() const { return *index_; }
  VaultIndex* operator->() const { return index_; }

 private:
  std::unique_lock<std::mutex> lock_;
  VaultIndex* index_;
};

// One open vault: its folder, identity, index connection and per-note edit locks. Shared by
// reference between threads; never copied.
//
// Lock order: a note's edit lock first, then the naming mutex, then the index mutex. `note_lock` takes the
// index mutex itself, so it must not be called with the index mutex held.
class Vault {
 public:
  // Creates the folder skeleton, reads or creates vault.json and opens the index. With an index
  // root the index lives in <index root>/index/<vault id>/ and one left inside the vault by older
  // versions is moved there (unless another connection still has it open); without one it stays
  // in <root>/.kelvanto/index.sqlite. A damaged full-text table is rebuilt from the notes.
  static std::expected<std::shared_ptr<Vault>, VaultError> open(
      const std::filesystem::path& root, const std::optional<std::filesystem::path>& index_root);

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  // Waits for its rescan.
  ~Vault();

  // The folder exactly as the caller gave it.
  const std::filesystem::path& root() const { return root_; }
  const VaultInfo& info() const { return info_; }
  const std::filesystem::path& index_path() const { return index_.path(); }

  std::mutex& index_mutex() { return index_mutex_; }
  // Only with index_mutex() held.
  VaultIndex& index_unlocked() { return index_; }
  // Waits first for a rescan started by rescan_in_background(), unless called on its thread.
  LockedIndex lock_index();
  // For reading the full-text table: the first call reads the whole table (unless the index is
  // as a healthy close left it) and rebuilds it when damaged, and the others wait for that, so no
  // search answers from a damaged table. Searches read through a second connection of their own
  // (the first one's if it cannot be opened): a long search holds other searches, never the
  // index mutex that lists and writes take.
  LockedIndex lock_index_for_search();

  // lock_index_for_search() without waiting for the start-up rescan, where the index is as a healthy
  // close left it: the search reads the rows as the rescan has brought them so far, so a note whose
  // file is gone may still have its row (see VaultIndex::search). Empty when no rescan runs, the
  // full-text table is still to be checked, or no reader opens.
  std::optional<LockedIndex> lock_search_beside_rescan();

  // For a writer of many notes, with the index mutex held: until the end call, commits are not
  // flushed to disk, and a marker beside the index says so; the end flushes the index files and
  // removes the marker. A handle that opens the index alone and finds the marker (the machine
  // stopped meanwhile, so the index may be torn) starts the index afresh. False, and nothing
  // changed, for an index kept inside the vault.
  bool begin_unsynced_writes();
  void end_unsynced_writes();

  // The rescan of start-up on a thread of its own, so a program can answer what needs no index
  // while it runs: until it ends, lock_index() on every other thread waits for it, so nothing
  // reads or writes rows the scan has yet to bring in line. `then` runs on that thread after the
  // scan, with its outcome, once the others may go on. One at a time: a second call waits for
  // the first.
  void rescan_in_background(std::function<void(std::expected<std::size_t, VaultError>)> then);
  // Returns once that rescan has ended: at once when none runs, or on its own thread.
  void wait_for_rescan();

  NoteLockMap& note_locks() { return *note_locks_; }
  // The edit lock of a note id or of a draft id; a draft id resolves to its placeholder note's id,
  // so both names give the same lock. Never fails.
  std::shared_ptr<NoteLock> note_lock(std::string_view key);

  // Removes the note's side folder, its file and its index rows, under the note's edit lock.
  // Nothing outside the vault is ever removed.
  std::expected<void, VaultError> delete_note(std::string_view note_id);

  // Gives the note a new title and the file name that goes with it: the note file and its side
  // folder move to the new stem (a counter keeps it free), the audio and transcript references
  // follow, and the index row is refreshed. Returns that row. A blank title gives the default one.
  std::expected<NoteRow, VaultError> rename_note(std::string_view note_id, std::string_view title);

 private:
  // The searches' connection, opened on first use; null when it cannot be opened.
  VaultIndex* search_reader();

  Vault(std::filesystem::path root, VaultInfo info, std::unique_ptr<IndexUse> use, VaultIndex index,
        std::shared_ptr<NoteLockMap> locks);

  std::filesystem::path root_;
  VaultInfo info_;
  std::unique_ptr<IndexUse> index_use_;
  std::mutex index_mutex_;
  VaultIndex index_;
  std::shared_ptr<NoteLockMap> note_locks_;

  std::mutex rescan_mutex_;
  std::condition_variable rescan_done_;
  std::atomic<bool> rescanning_{false};
  std::thread::id rescanner_;
  std::thread rescan_thread_;
  std::unique_ptr<FullTextCheck> full_text_check_;
  // The searches' connection, opened by the first search.
  std::mutex search_mutex_;
  std::optional<VaultIndex> search_index_;
};

}  // namespace kelvanto::vault
