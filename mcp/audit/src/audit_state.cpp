/*
 * Keeps the audit's state in an SQLite database under the vault: one continuity row with the
 * committed length, the export's bytes as ordered segments, and the events. open_audit_state makes
 * the folder, opens the connection and creates the tables, and the read and insert functions then
 * run on that StateDb through its cached statements. verify_continuity ties the parts together by
 * comparing length, segments and export file. The inserts begin no transaction, so a caller that
 * needs several to land together must open one first.
 */
#include "kelvanto/mcp_audit/audit_state.hpp"

#include <sqlite3.h>

#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"

namespace kelvanto::mcp {
namespace {

// BEGIN IMMEDIATE takes the write lock before the tables are looked at, so servers starting
// together create them one after another. The primary key with its CHECK admits at most one
// continuity row.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS audit_continuity ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " schema_version INTEGER NOT NULL,"
    " committed_len INTEGER NOT NULL,"
    " recovery_kind TEXT,"
    " recovery_record BLOB);"
    "CREATE TABLE IF NOT EXISTS audit_export_segments ("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " bytes BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audit_events ("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " record BLOB NOT NULL,"
    " proposal_commit TEXT);"
    "COMMIT;";

bool is_retryable(int code) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. StateDb::open turns extended codes on, so a plain comparison would
  // miss such cases.
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

std::filesystem::path audit_folder(const std::filesystem::path& vault_root) {
  return vault_root / ".kelvanto";
}
std::filesystem::path audit_export_path(const std::filesystem::path& vault_root) {
  return audit_folder(vault_root) / kAuditExportName;
}
std::filesystem::path audit_state_path(const std::filesystem::path& vault_root) {
  return audit_folder(vault_root) / kAuditStateName;
}

AuditError state_error(int code, std::string_view message) {
  return AuditError{AuditErrc::state_unavailable, std::string(message), is_retryable(code)};
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during this call, so the caller's buffer need not
  // live until step().
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind_int64(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

// True means a row is ready to read, false that the statement has finished. After true the caller
// resets the statement once it has read what it needs, since an unfinished SELECT keeps its read
// transaction open. On an error the message is copied before the reset done here.
std::expected<bool, AuditError> Statement::step() {
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  AuditError error = state_error(code, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  return std::unexpected(error);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}
int Statement::column_type(int index) const {
  return sqlite3_column_type(stmt_, index);
}
std::string Statement::column_bytes(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both end as an
  // empty string; column_is_null tells them apart.
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}
void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately and cannot leak into the
  // next use.
  sqlite3_clear_bindings(stmt_);
}

StateDb::StateDb(StateDb&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  // A moved-from map may still hold entries, and any left here would be finalized a second time by
  // the other object's destructor.
  other.cache_.clear();
}

StateDb& StateDb::operator=(StateDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

StateDb::~StateDb() {
  close();
}

void StateDb::close() {
  // The cache owns the statements, so a Statement obtained from prepare() must not be used after
  // this. They are finalized first because sqlite3_close_v2 keeps a connection alive while
  // statements on it remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

AuditError StateDb::error_from(int code) const {
  return state_error(code, sqlite3_errmsg(db_));
}

std::expected<StateDb, AuditError> StateDb::open(const std::filesystem::path& path) {
  base::configure_sqlite();
  StateDb db;
  // With NOMUTEX SQLite does no locking of its own for this connection, so two threads must not
  // use it at the same time.
  int code = sqlite3_open_v2(path.c_str(), &db.db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the fuller message and is closed by
    // the destructor of db. The handle is null only when SQLite could not allocate it.
    AuditError error = db.db_ ? db.error_from(code) : state_error(code, sqlite3_errstr(code));
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db.db_, 1);
  sqlite3_busy_timeout(db.db_, 5000);
  return db;
}

std::expected<void, AuditError> StateDb::exec(const char* sql) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  // The text from sqlite3_exec is SQLite's own allocation, so it is copied into the error before
  // being freed; freeing null does nothing.
  AuditError error = state_error(code, message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return std::unexpected(error);
}

std::expected<Statement, AuditError> StateDb::prepare(const char* sql) {
  // A hit hands out the same underlying statement, reset. Preparing the same SQL again while an
  // earlier Statement is still stepping through rows therefore restarts that one too.
  if (auto it = cache_.find(sql); it != cache_.end()) {
    Statement statement(it->second);
    statement.reset();
    return statement;
  }
  sqlite3_stmt* stmt = nullptr;
  int code = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_from(code));
  cache_.emplace(sql, stmt);
  return Statement(stmt);
}

bool StateDb::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void StateDb::rollback_quietly() {
  // Some errors make SQLite roll back by itself, so a transaction may no longer be open here.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<StateDb, AuditError> open_audit_state(const std::filesystem::path& vault_root) {
  if (auto made = create_folders(audit_folder(vault_root)); !made) return std::unexpected(made.error());
  auto db = StateDb::open(audit_state_path(vault_root));
  if (!db) return std::unexpected(db.error());
  // This setting belongs to the connection and is not stored in the file, so each open sets it
  // again.
  if (auto pragma = db->exec("PRAGMA synchronous = FULL"); !pragma) return std::unexpected(pragma.error());
  // With a write-ahead log a FULL commit is one flush of the log, rewritten in place once it has
  // been checkpointed, where the rollback journal costs four flushes and a file created and
  // removed per commit; both keep every commit once it returns. Where the log cannot be used (or
  // another connection holds the database) the journal stays as it was: slower, as safe.
  // Several servers opening a new file switch it at once, and SQLite turns the losers away at once
  // instead of waiting: they try again.
  (void)with_audit_retries([&] { return db->exec("PRAGMA journal_mode = WAL"); });
  // One transaction, so a server that finds the tables made finds all of them.
  auto schema = with_audit_retries([&] {
    // If a statement after BEGIN failed, the transaction is still open, and a second BEGIN inside
    // it would be refused.
    db->rollback_quietly();
    return db->exec(kSchema);
  });
  // Clears what a failed last attempt left open; after a success the COMMIT has already ended the
  // transaction.
  db->rollback_quietly();
  if (!schema) return std::unexpected(schema.error());
  return std::move(*db);
}

std::expected<std::optional<ContinuityRow>, AuditError> read_continuity_row(StateDb& db) {
  auto stmt = db.prepare(
      "SELECT schema_version, committed_len, recovery_kind FROM audit_continuity WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ContinuityRow>();
  std::int64_t schema = stmt->column_int64(0);
  std::int64_t committed = stmt->column_int64(1);
  // The types are checked as well as the ranges because a column can hold text despite its INTEGER
  // declaration: "abc" would read as 0 and pass the range tests.
  if (schema < 0 || schema > UINT32_MAX || committed < 0 || stmt->column_type(0) != SQLITE_INTEGER ||
      stmt->column_type(1) != SQLITE_INTEGER) {
    stmt->reset();
    return std::unexpected(state_error(SQLITE_MISMATCH, "audit_continuity holds a value out of range"));
  }
  ContinuityRow result;
  result.schema_version = static_cast<std::uint32_t>(schema);
  result.committed_len = static_cast<std::uint64_t>(committed);
  if (!stmt->column_is_null(2)) result.recovery_kind = stmt->column_bytes(2);
  stmt->reset();
  return std::optional<ContinuityRow>(result);
}

std::expected<std::uint64_t, AuditError> read_continuity(StateDb& db) {
  auto row = read_continuity_row(db);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(AuditError::of(AuditErrc::uninitialized));
  if ((*row)->schema_version != 1) return std::unexpected(AuditError::of(AuditErrc::unsupported_schema));
  // Any recovery kind that is not NULL blocks the read, even an empty one. The schema is checked
  // first, so a row of another version is reported as unsupported whatever its recovery column
  // holds.
  if ((*row)->recovery_kind) return std::unexpected(AuditError::of(AuditErrc::recovery_incomplete));
  return (*row)->committed_len;
}

std::expected<std::string, AuditError> read_segments(StateDb& db) {
  // The order matters because the blobs are joined as they come: "ab" then "c" gives "abc". With
  // no segments the result is an empty string.
  auto stmt = db.prepare("SELECT bytes FROM audit_export_segments ORDER BY sequence");
  if (!stmt) return std::unexpected(stmt.error());
  std::string all;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_BLOB) {
      stmt->reset();
      return std::unexpected(
          state_error(SQLITE_MISMATCH, "audit_export_segments holds a value that is not a blob"));
    }
    all += stmt->column_bytes(0);
  }
  stmt->reset();
  return all;
}

std::expected<void, AuditError> verify_continuity(StateDb& db, const std::filesystem::path& export_path) {
  auto committed = read_continuity(db);
  if (!committed) return std::unexpected(committed.error());
  auto file = read_file_if_exists(export_path);
  if (!file) return std::unexpected(file.error());
  // A missing export is an error even when the committed length is 0; an empty file would pass
  // then.
  if (!*file) return std::unexpected(AuditError::from_errno(ENOENT));
  auto segments = read_segments(db);
  if (!segments) return std::unexpected(segments.error());
  const std::string& bytes = **file;
  // All three must match exactly: with 5 bytes committed, a 7-byte file fails even if its first 5
  // are right. The row, file and segments are read one after another without a lock taken here, so
  // the caller has to keep writers out meanwhile.
  if (bytes.size() != *committed || segments->size() != *committed || bytes != *segments) {
    return std::unexpected(AuditError::of(AuditErrc::continuity_check_failed));
  }
  return {};
}

std::expected<void, AuditError> insert_event(StateDb& db, std::string_view record,
                                             const std::optional<std::string>& proposal_commit) {
  auto stmt = db.prepare("INSERT INTO audit_events(record, proposal_commit) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, record);
  if (proposal_commit) {
    stmt->bind_text(2, *proposal_commit);
  } else {
    stmt->bind_null(2);
  }
  auto done = stmt->step();
  // The reset comes before the result is looked at, so the cached statement lets go of its copy of
  // the record on failure too.
  stmt->reset();
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, AuditError> insert_segment(StateDb& db, std::string_view bytes) {
  // AUTOINCREMENT numbers each segment above all earlier ones, so read_segments returns it last.
  auto stmt = db.prepare("INSERT INTO audit_export_segments(bytes) VALUES (?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, bytes);
  auto done = stmt->step();
  stmt->reset();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace kelvanto::mcp
