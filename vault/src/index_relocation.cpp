/*
 * Moves an index database out of the vault folder to its new location, or deletes it when an index
 * is already there. The move goes ahead only if a probe for an exclusive lock shows no other
 * connection in the way. The main file goes first and its companions follow, then whatever is
 * still at the old place is removed. Failures are logged and never returned, since the index can
 * be rebuilt from the markdown notes.
 */
#include "index_relocation.hpp"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <system_error>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/vault/vault_layout.hpp"

namespace kelvanto::vault {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_vault::vault";
// SQLite keeps its write-ahead log and shared-memory file beside the database under these
// suffixes. The log can hold committed changes not yet in the main file, so it has to travel with
// it.
constexpr std::array<std::string_view, 2> kCompanionSuffixes{"-wal", "-shm"};

bool present(const std::filesystem::path& path) {
  std::error_code error;
  // The link itself is examined, so a dangling symbolic link counts as present. A path that cannot
  // be examined counts as absent.
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
         !error;
}

// A rename, or a copy then removal of the source when the rename fails (another file system).
std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (!error) return {};
  error.clear();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return error;
  // Success is reported only once the source is gone too, so a failed removal after a complete
  // copy is still an error.
  std::filesystem::remove(from, error);
  return error;
}

std::string text_of(std::error_code error) {
  return base::IoError{error}.message();
}

void remove_stale(const std::filesystem::path& old_index) {
  for (std::string_view suffix : {std::string_view{}, std::string_view{"-wal"}, std::string_view{"-shm"}}) {
    const std::filesystem::path stale = with_suffix(old_index, suffix);
    if (!present(stale)) continue;
    std::error_code error;
    std::filesystem::remove(stale, error);
    if (error)
      log::warn(kTarget, "KVT-376: could not remove stale in-vault {}: {}", stale.string(), text_of(error));
  }
}

}  // namespace

bool index_in_use(const std::filesystem::path& index_path) {
  base::configure_sqlite();
  sqlite3* db = nullptr;
  // Without the create flag, a missing file is not created by the probe. The handle is closed on
  // failure as well, because SQLite may allocate one even when opening fails.
  if (sqlite3_open_v2(index_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  // Leave the files exactly as they are (no checkpoint folding the -wal in on close).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Exclusive locking mode makes even WAL readers conflict; no busy wait, so any holder shows at once.
  const bool busy =
      sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK && [&] {
        const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr);
        // The low byte is the primary code, so extended results match as well:
        // SQLITE_BUSY_RECOVERY is 261, and 261 & 0xff is 5, SQLITE_BUSY. Failures other than busy
        // or locked do not count as use.
        const int primary = rc & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
      }();
  sqlite3_close(db);
  return busy;
}

void relocate_in_vault_index(const std::filesystem::path& root, const std::filesystem::path& new_index_path) {
  const std::filesystem::path old_index = in_vault_index_path(root);
  if (!present(old_index)) return;

  // Another program (the agent server without a data folder) may be using it right now.
  if (index_in_use(old_index)) {
    log::warn(kTarget, "KVT-376: in-vault index {} is open in another connection; leaving it in place",
              old_index.string());
    return;
  }

  if (!present(new_index_path)) {
    if (std::error_code error = move_file(old_index, new_index_path)) {
      log::warn(kTarget,
                "KVT-376: could not move in-vault index to {} ({}); rebuilding from markdown per ADR-0002",
                new_index_path.string(), text_of(error));
      std::error_code ignored;
      // A partial copy left here would pass for an existing index on the next run and stop a
      // proper one from being moved in.
      std::filesystem::remove(new_index_path, ignored);
    } else {
      for (std::string_view suffix : kCompanionSuffixes) {
        const std::filesystem::path companion = with_suffix(old_index, suffix);
        if (!present(companion)) continue;
        if (std::error_code error = move_file(companion, with_suffix(new_index_path, suffix))) {
          log::warn(kTarget, "KVT-376: could not move {} ({}); dropping it", companion.string(),
                    text_of(error));
          std::error_code ignored;
          std::filesystem::remove(companion, ignored);
        }
      }
      log::info(kTarget, "KVT-376: relocated derived index out of the vault to {}", new_index_path.string());
    }
  }
  // Reached after a move, a failed move and when the new index already existed. After a full move
  // there is nothing left to delete.
  remove_stale(old_index);
}

}  // namespace kelvanto::vault
