#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace kelvanto::base {

// A failed SQLite call: the library's result code and its message.
struct SqliteError {
  int code = 0;
  std::string message;
};

// The process's SQLite settings, for whatever opens its first connection to apply before it
// (later calls do nothing): no memory statistics, whose one mutex every allocation of every
// connection takes, so threads that each write on a connection of their own would queue on it.
void configure_sqlite();

// One open SQLite connection, closed when the last owner lets go of it.
class SqliteConnection {
 public:
  static std::expected<SqliteConnection, SqliteError> open(const std::filesystem::path& path, int flags);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs one or more statements that return no rows the caller needs.
  std::expected<void, SqliteError> execute(std::string_view sql);
  std::expected<void, SqliteError> set_busy_timeout_ms(int milliseconds);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteError last_error(int code) const;

  sqlite3* db_ = nullptr;
};

}  // namespace kelvanto::base
