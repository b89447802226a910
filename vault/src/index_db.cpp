#include "kelvanto/vault/index_db.hpp"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <utility>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_schema.hpp"
#include "search_rank.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::string_view kTopicsMigrationColumn = "topics_json";

std::expected<void, VaultError> configure(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kIndexBusyTimeoutMs) != SQLITE_OK) return std::unexpected(sqlite_error(db));
  // Only a new file takes it: a note's full text spans a few large pages instead of many small
  // ones, which the first scan writes markedly faster.
  for (const char* pragma : {"PRAGMA page_size = 16384", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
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

std::expected<void, VaultError> VaultIndex::create_schema() {
  if (auto done = execute(db_, kIndexSchemaBatch); !done) return done;
  if (auto done = execute(db_, notes_fts_create_statement(true)); !done) return done;

  bool topics_added = false;
  for (const ColumnMigration& migration : column_migrations()) {
    auto added = add_column_if_missing(migration.table, migration.column, migration.type);
    if (!added) return std::unexpected(std::move(added.error()));
    if (migration.column == kTopicsMigrationColumn && *added) topics_added = true;
  }

  // A column just added is reset for at once; otherwise the rows are looked at now or later.
  if (back_fill_ == TopicBackFill::before_first_scan && !topics_added) {
    back_fill_pending_ = true;
    return {};
  }
  return run_topic_back_fill(topics_added);
}

std::expected<void, VaultError> VaultIndex::back_fill_topics() {
  if (!back_fill_pending_) return {};
  return run_topic_back_fill(false);
}

std::expected<void, VaultError> VaultIndex::run_topic_back_fill(bool topics_added) {
  // Action-item rows without topics predate the column: make the next rescan rewrite every note.
  auto null_topics = has_action_items_without_topics();
  if (!null_topics) return std::unexpected(std::move(null_topics.error()));
  if (topics_added || *null_topics) {
    if (auto reset = execute(db_, "UPDATE notes SET file_mtime = NULL, file_size = NULL"); !reset)
      return reset;
  }
  back_fill_pending_ = false;
  return {};
}

std::expected<bool, VaultError> VaultIndex::add_column_if_missing(std::string_view table,
                                                                  std::string_view column,
                                                                  std::string_view type) {
  auto info = Statement::prepare(db_, "PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return std::unexpected(std::move(info.error()));
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (info->column_text(1) == column) return false;
  }
  auto altered = execute(db_, "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                                  " " + std::string(type));
  if (!altered) return std::unexpected(std::move(altered.error()));
  return true;
}

}  // namespace kelvanto::vault
