/*
 * Wraps raw SQLite handles in owning objects and turns failed result codes into VaultError values.
 * A statement is prepared, bound, stepped and then read column by column; text and blob views it
 * returns point into SQLite's memory and last only until the next step or reset. CachedStatement
 * borrows a Statement and hands it back reset and unbound, while Transaction rolls back when
 * destroyed unless commit was called. Error text comes from the connection, so it has to be
 * fetched before another call on that connection replaces it.
 */
#include "kelvanto/vault/index_db_statement.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace kelvanto::vault {

VaultError sqlite_error(sqlite3* db) {
  return VaultError::sqlite(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Copies the SQL because sqlite3_exec needs a terminating NUL, which a string_view does not
// promise. Several statements may be separated by semicolons; the first failure stops the rest.
std::expected<void, VaultError> execute(sqlite3* db, std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    VaultError error = VaultError::sqlite(message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<Statement, VaultError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets `sql` be an unterminated view. Only the first statement is compiled;
  // the null tail argument means later text is ignored.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db));
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::expected<void, VaultError> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  return {};
}

std::expected<void, VaultError> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, VaultError> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, VaultError> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, VaultError> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<void, VaultError> Statement::bind_text(int index, const std::optional<std::string>& text) {
  // The explicit string_view selects the other overload. An empty string stays an empty text; only
  // a missing value becomes NULL.
  return text ? bind_text(index, std::string_view(*text)) : bind_null(index);
}

std::expected<void, VaultError> Statement::bind_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

std::expected<bool, VaultError> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(sqlite_error(db_));
  }
}

std::expected<void, VaultError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it repeats the error of the last step, which step already
  // returned. Bound values survive a reset.
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

bool Statement::column_is_null(int column) const {
  return column_type(column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The length is asked for after sqlite3_column_text, so it counts the UTF-8 bytes of that same
  // text, embedded NULs included.
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

CachedStatement::~CachedStatement() {
  if (statement_ == nullptr) return;
  // Resetting first ends the running query and its locks; clearing then keeps one user's values
  // from reaching the next. The statement itself is not finalized here.
  statement_->reset();
  sqlite3_clear_bindings(statement_->handle());
}

std::expected<Transaction, VaultError> Transaction::begin(sqlite3* db) {
  // Every transaction here writes. Taking the write lock at the start lets the busy timeout wait
  // for another process's writer; a deferred one that read first would fail at once instead.
  if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, VaultError> Transaction::commit() {
  // Giving up db_ first keeps the destructor from issuing a second ROLLBACK, whichever way COMMIT
  // ends.
  sqlite3* db = std::exchange(db_, nullptr);
  if (auto committed = execute(db, "COMMIT"); !committed) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it is
    // closed here. `committed` already holds the original error.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return committed;
  }
  return {};
}

}  // namespace kelvanto::vault
