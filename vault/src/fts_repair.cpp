#include "fts_repair.hpp"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_schema.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace log = base::log;
constexpr std::string_view kVaultTarget = "kelvanto_vault::vault";
constexpr std::string_view kIndexTarget = "kelvanto_vault::index";

// The probe's outcome: healthy, or the warning that explains the rebuild.
bool probe_healthy(sqlite3* db) {
  if (sqlite3_exec(db, "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')", nullptr, nullptr,
                   nullptr) == SQLITE_OK) {
    return true;
  }
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    log::warn(kVaultTarget,
              "vault FTS index is corrupt (likely file-sync damage); rebuilding from markdown per ADR-0002");
  } else {
    log::warn(kVaultTarget, "FTS integrity probe failed ({}); attempting rebuild from markdown",
              sqlite_error(db).message());
  }
  return false;
}

std::expected<void, VaultError> drop_and_create(sqlite3* db) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto dropped = execute(db, "DROP TABLE IF EXISTS notes_fts"); !dropped) return dropped;
  if (auto created = execute(db, notes_fts_create_statement(false)); !created) return created;
  return transaction->commit();
}

// The virtual table is too damaged for DROP: delete it and its shadow tables from the schema.
std::expected<void, VaultError> remove_by_schema_surgery(sqlite3* db) {
  log::warn(
      kIndexTarget,
      "force_recreate_fts: FTS5 vtable too corrupt to DROP; removing it via writable_schema surgery and "
      "rebuilding from markdown (orphaned shadow-table pages will leak until the next VACUUM)");
  if (auto on = execute(db, "PRAGMA writable_schema = ON"); !on) return on;
  auto deleted = execute(
      db, "DELETE FROM sqlite_master WHERE name = 'notes_fts' OR name LIKE 'notes\\_fts\\_%' ESCAPE '\\'");
  auto reset = execute(db, "PRAGMA writable_schema = RESET");
  if (!deleted) return deleted;
  if (!reset) return reset;
  return execute(db, notes_fts_create_statement(false));
}

std::expected<void, VaultError> reset_fts(sqlite3* db) {
  if (!drop_and_create(db)) {
    if (auto removed = remove_by_schema_surgery(db); !removed) return removed;
  }
  return execute(db, "UPDATE notes SET file_mtime = NULL, file_size = NULL");
}

}  // namespace

bool check_fts_integrity(Vault& vault) {
  {
    LockedIndex index = vault.lock_index();
    if (probe_healthy(index->db())) return false;
  }
  {
    LockedIndex index = vault.lock_index();
    if (auto reset = reset_fts(index->db()); !reset) {
      log::error(kVaultTarget, "FTS reset failed; search may stay degraded until next reindex: {}",
                 reset.error().message());
      return true;
    }
  }
  if (auto rescanned = scan_and_index(vault)) {
    log::info(kVaultTarget, "rebuilt FTS index from {} notes after corruption", *rescanned);
  } else {
    log::error(kVaultTarget, "FTS rebuild rescan failed: {}", rescanned.error().message());
  }
  return true;
}

}  // namespace kelvanto::vault
