/*
 * Owns a single SQLite handle and turns SQLite's result codes into std::expected errors. open
 * creates the connection; execute and set_busy_timeout_ms then work on it, and their failures pass
 * through last_error, which reads the message kept by the handle. Moving hands the handle over and
 * leaves null behind, which sqlite3_close accepts, so a handle has one owner to close it.
 */
#include "kelvanto/base/sqlite_connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace kelvanto::base {

void configure_sqlite() {
  // Refused, and harmless, once SQLite runs: then a connection was opened before this was called.
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

std::expected<SqliteConnection, SqliteError> SqliteConnection::open(const std::filesystem::path& path,
                                                                    int flags) {
  // sqlite3_open_v2 initializes the library, so the setting has to be made first.
  configure_sqlite();
  const std::string& name = path.native();
  // c_str() ends at the first NUL, so SQLite would open a file with a shorter name.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, "path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still returns a handle, which must be closed; its message is read
    // first because it goes with the handle.
    SqliteError error{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return SqliteConnection(db);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  sqlite3_close(db_);
}

SqliteError SqliteConnection::last_error(int code) const {
  return SqliteError{code, sqlite3_errmsg(db_)};
}

std::expected<void, SqliteError> SqliteConnection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(last_error(code));
  return {};
}

std::expected<void, SqliteError> SqliteConnection::set_busy_timeout_ms(int milliseconds) {
  const int code = sqlite3_busy_timeout(db_, milliseconds);
  if (code != SQLITE_OK) return std::unexpected(last_error(code));
  return {};
}

}  // namespace kelvanto::base
