/*
 * Wraps one SQLite prepared statement: prepare it, bind its parameters, step through the rows and
 * read the columns of the current row. Bind calls return the statement so they can be chained, and
 * a failure among them is remembered and reported by the next step. The object owns the statement
 * handle but only points to the connection, which must outlive it.
 */
#include "statement.hpp"

#include <sqlite3.h>

#include <utility>

namespace kelvanto::voiceid {

std::expected<Statement, base::SqliteError> Statement::prepare(base::SqliteConnection& db,
                                                               std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed along, so the SQL text needs no terminating zero. With no tail pointer
  // given, SQLite compiles only the first statement in the text.
  const int code =
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return std::unexpected(base::SqliteError{code, sqlite3_errmsg(db.handle())});
  return Statement(statement, db);
}

// The source is left with a null handle, so only the new object finalizes the statement. A
// remembered bind failure moves along with it.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(other.db_),
      bind_failure_(other.bind_failure_) {}

Statement::~Statement() {
  // Finalizing a null handle does nothing, which makes this correct for a moved-from object too.
  sqlite3_finalize(statement_);
}

void Statement::note(int code) {
  // Keeps the first failure of a chain. Nothing clears it, so each later step on this statement
  // fails as well.
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
}

base::SqliteError Statement::error(int code) const {
  return base::SqliteError{code, sqlite3_errmsg(db_->handle())};
}

Statement& Statement::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; empty text stays text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // statement is stepped.
  note(sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  // A zero-length blob is still a blob, not NULL.
  note(bytes.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                     : sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // The bytes go in as a blob, not as text, so SQLite attaches no encoding to them.
  return bind_blob(index, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Statement& Statement::bind_null(int index) {
  note(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // The explicit string_view selects the text overload; passing the string itself could lead back
  // to this one.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

std::expected<bool, base::SqliteError> Statement::step() {
  // Checked before stepping: a parameter whose bind failed would otherwise count as NULL and the
  // statement would run with it.
  if (bind_failure_ != 0) return std::unexpected(error(bind_failure_));
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error(code));
}

// Rows are stepped over and discarded, so a statement that does return rows also runs to its end.
std::expected<void, base::SqliteError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  // Asked first, because integer returns 0 for NULL and a stored 0 could not be told from it.
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  // Asked after sqlite3_column_text, so the count is for the UTF-8 form just produced. Using it
  // keeps zero bytes inside the text.
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// The span points into SQLite's memory and is valid only until the next step or the end of the
// statement; copy the bytes to keep them. NULL and a zero-length blob both give an empty span, and
// is_null tells them apart.
std::span<const unsigned char> Statement::blob(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

std::expected<void, base::SqliteError> execute(base::SqliteConnection& db, std::string_view sql) {
  return db.execute(sql);
}

std::int64_t last_insert_rowid(base::SqliteConnection& db) {
  return sqlite3_last_insert_rowid(db.handle());
}

std::int64_t changes(base::SqliteConnection& db) {
  // Counts the rows of the most recently completed INSERT, UPDATE or DELETE on this connection, so
  // read it before running another one.
  return sqlite3_changes64(db.handle());
}

bool in_transaction(base::SqliteConnection& db) {
  // SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK.
  return sqlite3_get_autocommit(db.handle()) == 0;
}

}  // namespace kelvanto::voiceid
