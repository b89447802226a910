#include "kelvanto/vault/index_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_schema.hpp"
#include "search_rank.hpp"

namespace kelvanto::vault {
namespace {

// Columns whose rows the scan fills from the files: rows that predate them are read again.
constexpr std::string_view kTopicsMigrationColumn = "topics_json";
constexpr std::string_view kStatusMigrationColumn = "processing_status";
// How long one attempt waits for the write lock before the schema is looked at again, and how long
// opening waits in all for the other connections opening the file at the same time.
constexpr int kSchemaLockAttemptMs = 200;
constexpr int kSchemaWaitMs = 30000;

bool index_lock_busy(sqlite3* db) {
  return (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY;
}

// The first connections to a new file all switch it to the write-ahead log at once, and SQLite
// turns the losers away at once ("database is locked") instead of waiting: they try again.
std::expected<void, VaultError> use_write_ahead_log(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSchemaWaitMs);
  for (;;) {
    auto done = execute(db, "PRAGMA journal_mode = WAL");
    if (done || !index_lock_busy(db) || std::chrono::steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<void, VaultError> configure(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kIndexBusyTimeoutMs) != SQLITE_OK) return std::unexpected(sqlite_error(db));
  // Only a new file takes it: a note's full text spans a few large pages instead of many small
  // ones, which the first scan writes markedly faster.
  if (auto done = execute(db, "PRAGMA page_size = 16384"); !done) return done;
  if (auto done = use_write_ahead_log(db); !done) return done;
  for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (auto done = execute(db, pragma); !done) return done;
  }
  if (!register_search_rank(db)) return std::unexpected(sqlite_error(db));
  return {};
}

}  // namespace

std::expected<bool, VaultError> VaultIndex::has_action_items_without_topics() {
  auto query = Statement::prepare(db_, "SELECT EXISTS(SELECT 1 FROM action_items WHERE topics_json IS NULL)");
  if (!query) return std::unexpected(std::move(query.error()));
  auto row = query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && query->column_int64(0) != 0;
}

std::expected<VaultIndex, VaultError> VaultIndex::open(const std::filesystem::path& path,
                                                       TopicBackFill back_fill) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  }

  base::configure_sqlite();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    VaultError error = sqlite_error(db);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  VaultIndex index(db, path, back_fill);
  if (auto configured = configure(db); !configured) return std::unexpected(std::move(configured.error()));
  if (auto created = index.create_schema(); !created) return std::unexpected(std::move(created.error()));
  return index;
}

std::expected<VaultIndex, VaultError> VaultIndex::open_reader(const std::filesystem::path& path) {
  base::configure_sqlite();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    VaultError error = sqlite_error(db);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  VaultIndex index(db, path, TopicBackFill::at_open);
  if (sqlite3_busy_timeout(db, kIndexBusyTimeoutMs) != SQLITE_OK || !register_search_rank(db))
    return std::unexpected(sqlite_error(db));
  return index;
}

VaultIndex::VaultIndex(VaultIndex&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      back_fill_(other.back_fill_),
      back_fill_pending_(std::exchange(other.back_fill_pending_, false)),
      statements_(std::exchange(other.statements_, {})) {}

VaultIndex& VaultIndex::operator=(VaultIndex&& other) noexcept {
  if (this != &other) {
    statements_.clear();
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    back_fill_ = other.back_fill_;
    back_fill_pending_ = std::exchange(other.back_fill_pending_, false);
    statements_ = std::exchange(other.statements_, {});
  }
  return *this;
}

VaultIndex::~VaultIndex() {
  statements_.clear();
  sqlite3_close(db_);
}

std::expected<CachedStatement, VaultError> VaultIndex::cached(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = Statement::prepare(db_, sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    found = statements_.emplace(std::string(sql), std::move(*prepared)).first;
  }
  return CachedStatement(found->second);
}

void VaultIndex::close() {
  statements_.clear();
  sqlite3_close(std::exchange(db_, nullptr));
}

void VaultIndex::flush_to_disk() {
  for (const int handle : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", handle, &file) == SQLITE_OK && file != nullptr &&
        file->pMethods != nullptr) {
      (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    }
  }
}

std::expected<bool, VaultError> VaultIndex::schema_missing_anything() {
  // A statement on the schema table first: it finds the schema changed by another connection and
  // reloads it, which the table_info pragmas below would not.
  auto objects = Statement::prepare(db_, "SELECT name FROM sqlite_schema WHERE type IN ('table', 'index')");
  if (!objects) return std::unexpected(std::move(objects.error()));
  std::set<std::string, std::less<>> present;
  for (;;) {
    auto row = objects->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    present.emplace(objects->column_text(0));
  }
  for (const std::string_view name : schema_object_names()) {
    if (!present.contains(name)) return true;
  }
  for (const ColumnMigration& migration : column_migrations()) {
    auto has = has_column(migration.table, migration.column);
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return true;
  }
  return false;
}

std::expected<std::optional<bool>, VaultError> VaultIndex::migrate_in_one_transaction() {
  sqlite3_busy_timeout(db_, kSchemaLockAttemptMs);
  auto transaction = Transaction::begin(db_);
  sqlite3_busy_timeout(db_, kIndexBusyTimeoutMs);
  if (!transaction) {
    if (index_lock_busy(db_)) return std::optional<bool>();
    return std::unexpected(std::move(transaction.error()));
  }
  // Looked at again under the write lock: whoever held it may have done it all.
  auto missing = schema_missing_anything();
  if (!missing) return std::unexpected(std::move(missing.error()));
  bool rows_reset = false;
  if (*missing) {
    if (auto done = execute(db_, kIndexSchemaBatch); !done) return std::unexpected(std::move(done.error()));
    if (auto done = execute(db_, notes_fts_create_statement(true)); !done)
      return std::unexpected(std::move(done.error()));
    for (const ColumnMigration& migration : column_migrations()) {
      auto added = add_column_if_missing(migration.table, migration.column, migration.type);
      if (!added) return std::unexpected(std::move(added.error()));
      if (*added &&
          (migration.column == kTopicsMigrationColumn || migration.column == kStatusMigrationColumn))
        rows_reset = true;
    }
    if (rows_reset) {
      if (auto reset = execute(db_, "UPDATE notes SET file_mtime = NULL, file_size = NULL"); !reset)
        return std::unexpected(std::move(reset.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return std::optional<bool>(rows_reset);
}

std::expected<void, VaultError> VaultIndex::create_schema() {
  // The desktop program and every agent server may open one index at the same moment. A complete
  // schema is only read; otherwise one of them creates or migrates it in one write transaction and
  // the others wait for it, looking again between short waits for its write lock.
  bool rows_reset = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSchemaWaitMs);
  for (;;) {
    auto missing = schema_missing_anything();
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (!*missing) break;
    auto migrated = migrate_in_one_transaction();
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    if (*migrated) {
      rows_reset = **migrated;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(
          VaultError::sqlite("database is locked: the schema could not be brought up to date"));
  }

  // Rows reset by a column just added are all read again; otherwise they are looked at now or later.
  if (rows_reset) return {};
  if (back_fill_ == TopicBackFill::before_first_scan) {
    back_fill_pending_ = true;
    return {};
  }
  return run_topic_back_fill();
}

std::expected<void, VaultError> VaultIndex::back_fill_topics() {
  if (!back_fill_pending_) return {};
  return run_topic_back_fill();
}

std::expected<void, VaultError> VaultIndex::run_topic_back_fill() {
  // Action-item rows without topics predate the column: make the next rescan rewrite every note.
  auto null_topics = has_action_items_without_topics();
  if (!null_topics) return std::unexpected(std::move(null_topics.error()));
  if (*null_topics) {
    if (auto reset = execute(db_, "UPDATE notes SET file_mtime = NULL, file_size = NULL"); !reset)
      return reset;
  }
  back_fill_pending_ = false;
  return {};
}

std::expected<bool, VaultError> VaultIndex::has_column(std::string_view table, std::string_view column) {
  auto info = Statement::prepare(db_, "PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return std::unexpected(std::move(info.error()));
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    if (info->column_text(1) == column) return true;
  }
}

std::expected<bool, VaultError> VaultIndex::add_column_if_missing(std::string_view table,
                                                                  std::string_view column,
                                                                  std::string_view type) {
  auto has = has_column(table, column);
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return false;
  auto altered = execute(db_, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                                  " " + std::string(type));
  if (!altered) return std::unexpected(std::move(altered.error()));
  return true;
}

}  // namespace kelvanto::vault
