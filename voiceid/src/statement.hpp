#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/base/sqlite_connection.hpp"

struct sqlite3_stmt;

namespace kelvanto::voiceid {

// One prepared statement with positional parameters (1-based) and column reads (0-based).
class Statement {
 public:
  static std::expected<Statement, base::SqliteError> prepare(base::SqliteConnection& db,
                                                             std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::span<const unsigned char> bytes);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // True while a row is available; a bind failure is reported here.
  std::expected<bool, base::SqliteError> step();
  // Steps until done; for statements without rows.
  std::expected<void, base::SqliteError> run();

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::span<const unsigned char> blob(int column) const;

 private:
  Statement(sqlite3_stmt* statement, base::SqliteConnection& db) : statement_(statement), db_(&db) {}
  void note(int code);
  base::SqliteError error(int code) const;

  sqlite3_stmt* statement_ = nullptr;
  base::SqliteConnection* db_ = nullptr;
  int bind_failure_ = 0;
};

// Runs statements that return nothing and take no parameters.
std::expected<void, base::SqliteError> execute(base::SqliteConnection& db, std::string_view sql);
std::int64_t last_insert_rowid(base::SqliteConnection& db);
std::int64_t changes(base::SqliteConnection& db);
bool in_transaction(base::SqliteConnection& db);

}  // namespace kelvanto::voiceid
