/*
 * Runs FTS5's integrity check over the full-text table until vouched_ is set, taking mutex_ before
 * the index lock so that concurrent callers wait for a running pass and reuse its success.
 */
#include "full_text_check.hpp"

#include <sqlite3.h>

#include <string>

#include "fts_repair.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {

void FullTextCheck::ensure(Vault& vault) {
  std::lock_guard lock(mutex_);
  if (vouched_) return;
  int code = SQLITE_OK;
  std::string message;
  {
    LockedIndex index = vault.lock_index();
    sqlite3* db = index->db();
    if (sqlite3_exec(db, "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      // Copied under the index lock, which ends with this block because rebuild_fts takes it again
      // itself.
      code = sqlite3_extended_errcode(db);
      message = sqlite3_errmsg(db);
    }
  }
  if (code != SQLITE_OK) {
    report_fts_damage(code, message);
    rebuild_fts(vault);
  }
  vouched_ = true;
}

bool FullTextCheck::healthy_now(Vault& vault) {
  std::lock_guard lock(mutex_);
  if (!vouched_) {
    LockedIndex index = vault.lock_index();
    // A failure leaves the flag false, so a later ensure still checks and rebuilds.
    vouched_ = sqlite3_exec(index->db(), "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  return vouched_;
}

bool FullTextCheck::vouched() {
  std::lock_guard lock(mutex_);
  return vouched_;
}

}  // namespace kelvanto::vault
