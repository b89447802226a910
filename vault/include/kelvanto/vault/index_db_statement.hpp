#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/vault/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// Thin RAII over the SQLite C API for the index code: prepared statements and transactions whose
// failures are `Sqlite` vault errors carrying SQLite's own message.
namespace kelvanto::vault {

// `Sqlite` with the connection's latest error message.
VaultError sqlite_error(sqlite3* db);

// Runs one or more statements that return no rows.
std::expected<void, VaultError> execute(sqlite3* db, std::string_view sql);

class Statement {
 public:
  static std::expected<Statement, VaultError> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Texts and blobs are copied.
  std::expected<void, VaultError> bind_text(int index, std::string_view text);
  std::expected<void, VaultError> bind_text(int index, const std::string& text) {
    return bind_text(index, std::string_view(text));
  }
  std::expected<void, VaultError> bind_text(int index, const char* text) {
    return bind_text(index, std::string_view(text));
  }
  std::expected<void, VaultError> bind_int64(int index, std::int64_t value);
  std::expected<void, VaultError> bind_blob(int index, std::span<const std::uint8_t> bytes);
  std::expected<void, VaultError> bind_null(int index);
  // NULL when absent.
  std::expected<void, VaultError> bind_text(int index, const std::optional<std::string>& text);
  std::expected<void, VaultError> bind_int64(int index, std::optional<std::int64_t> value);

  // True when a row is ready, false when the statement is done.
  std::expected<bool, VaultError> step();
  // Steps until done, ignoring rows.
  std::expected<void, VaultError> run();
  // Ready to run again with the same bindings (or new ones).
  void reset();

  // Columns count from 0. The views live until the next step, reset or destruction.
  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::expected<void, VaultError> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement its connection keeps prepared (`VaultIndex::cached`): reset and its bindings cleared
// when the handle goes, so between uses it holds no read snapshot and no bound copy of a query.
// One handle per statement at a time.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_ = nullptr;
};

// "BEGIN IMMEDIATE" … "COMMIT" (a writer: the write lock is taken, or waited for, at the start);
// rolled back when dropped uncommitted.
class Transaction {
 public:
  static std::expected<Transaction, VaultError> begin(sqlite3* db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back.
  std::expected<void, VaultError> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace kelvanto::vault
