#include "fts_repair.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A one-row count, or the error that stopped it.
std::expected<std::int64_t, VaultError> count_of(sqlite3* db, std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

// The number of rows the table's averages record claims: the record's leading varint, or none when
// the record is missing or does not parse.
std::expected<std::optional<std::int64_t>, VaultError> averaged_rows(sqlite3* db) {
  auto statement = Statement::prepare(db, "SELECT block FROM notes_fts_data WHERE id = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  const std::span<const std::uint8_t> block = statement->column_blob(0);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < block.size() && i < 9; ++i) {
    if (i == 8) return std::optional<std::int64_t>(static_cast<std::int64_t>((value << 8) | block[i]));
    value = (value << 7) | (block[i] & 0x7f);
    if ((block[i] & 0x80) == 0) return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
  }
  return std::optional<std::int64_t>();
}

// A word of the newest row's title or body (ASCII letters and digits only, so any tokenizer
// setting keeps it as it is), with that row's id; nothing for an empty table or a row without one.
std::expected<std::optional<std::pair<std::int64_t, std::string>>, VaultError> known_word(sqlite3* db) {
  auto statement =
      Statement::prepare(db, "SELECT id, c0, c1 FROM notes_fts_content ORDER BY id DESC LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  using Found = std::optional<std::pair<std::int64_t, std::string>>;
  if (!*row) return Found();
  for (int column : {1, 2}) {
    const std::string_view text = statement->column_text(column);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto word_char = [&](std::size_t i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      };
      std::size_t end = start;
      while (end < text.size() && word_char(end)) ++end;
      // A word that runs on into other letters is only part of a token: skip it.
      const bool bounded = end == text.size() || static_cast<unsigned char>(text[end]) < 0x80;
      if (end > start && bounded && (start == 0 || static_cast<unsigned char>(text[start - 1]) < 0x80))
        return Found(std::pair{statement->column_int64(0), std::string(text.substr(start, end - start))});
      start = end + 1;
    }
  }
  return Found();
}

// Reads a handful of pages instead of the whole table: the table opens (its declaration and
// tokenizer hold), a word of the newest row finds that row through the structure record, the
// segment index and the term's pages, and (with `count_rows`: counting the content reads a page
// per note, worth it only for an index that may have changed behind our back) the row counts of
// the notes, the full-text content, the per-row sizes and the averages record agree. Nothing
// amiss: healthy. Otherwise the error, or a description of the disagreement.
std::expected<void, VaultError> quick_probe(sqlite3* db, bool count_rows) {
  auto word = known_word(db);
  if (!word) return std::unexpected(std::move(word.error()));
  auto found =
      count_of(db, *word ? fmt::format("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH '\"{}\"' "
                                       "AND rowid = {}",
                                       (*word)->second, (*word)->first)
                         : std::string("SELECT count(*) FROM notes_fts WHERE rowid = 0"));
  if (!found) return std::unexpected(std::move(found.error()));
  if (*word && *found != 1) {
    return std::unexpected(VaultError::sqlite(fmt::format(
        "full-text search does not find row {} by its word \"{}\"", (*word)->first, (*word)->second)));
  }
  if (!count_rows) return {};
  std::int64_t counts[3] = {};
  const std::string_view queries[3] = {"SELECT count(*) FROM notes", "SELECT count(*) FROM notes_fts_content",
                                       "SELECT count(*) FROM notes_fts_docsize"};
  for (int i = 0; i < 3; ++i) {
    auto counted = count_of(db, queries[i]);
    if (!counted) return std::unexpected(std::move(counted.error()));
    counts[i] = *counted;
  }
  auto averaged = averaged_rows(db);
  if (!averaged) return std::unexpected(std::move(averaged.error()));
  const bool agree = counts[0] == counts[1] && counts[1] == counts[2] &&
                     (*averaged ? **averaged == counts[0] : counts[0] == 0);
  if (agree) return {};
  return std::unexpected(VaultError::sqlite(
      fmt::format("full-text rows disagree: {} notes, {} contents, {} sizes, {} averaged", counts[0],
                  counts[1], counts[2], *averaged ? std::to_string(**averaged) : std::string("no"))));
}

// The probe's outcome: healthy, or the warning that explains the rebuild. The cheap probe vouches
// for a healthy table; only when it finds something amiss does the full integrity check (which
// reads every page of the table) run, to tell damage from other failures.
bool probe_healthy(sqlite3* db, bool count_rows) {
  auto quick = quick_probe(db, count_rows);
  if (quick) return true;
  if (sqlite3_exec(db, "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')", nullptr, nullptr,
                   nullptr) == SQLITE_OK) {
    // The table checks out, yet it does not hold one row per note: rebuilding is still right.
    log::warn(kVaultTarget, "FTS integrity probe failed ({}); attempting rebuild from markdown",
              quick.error().message());
    return false;
  }
  report_fts_damage(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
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

void report_fts_damage(int extended_code, std::string_view message) {
  const int primary = extended_code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    log::warn(kVaultTarget,
              "vault FTS index is corrupt (likely file-sync damage); rebuilding from markdown per ADR-0002");
  } else {
    log::warn(kVaultTarget, "FTS integrity probe failed ({}); attempting rebuild from markdown",
              VaultError::sqlite(std::string(message)).message());
  }
}

void rebuild_fts(Vault& vault) {
  {
    LockedIndex index = vault.lock_index();
    if (auto reset = reset_fts(index->db()); !reset) {
      log::error(kVaultTarget, "FTS reset failed; search may stay degraded until next reindex: {}",
                 reset.error().message());
      return;
    }
  }
  if (auto rescanned = scan_and_index(vault)) {
    log::info(kVaultTarget, "rebuilt FTS index from {} notes after corruption", *rescanned);
  } else {
    log::error(kVaultTarget, "FTS rebuild rescan failed: {}", rescanned.error().message());
  }
}

bool check_fts_integrity(Vault& vault, bool known_clean) {
  {
    LockedIndex index = vault.lock_index();
    if (probe_healthy(index->db(), !known_clean)) return false;
  }
  rebuild_fts(vault);
  return true;
}

}  // namespace kelvanto::vault
