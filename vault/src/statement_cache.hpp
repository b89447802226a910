#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db_statement.hpp"

struct sqlite3;

namespace kelvanto::vault {

// Statements prepared once and run many times on one connection, for a writer of many notes:
// preparing the note writer's statements anew for every note cost more than running them. Each
// comes back reset. Used under the index mutex only, and dropped before the connection closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}

  sqlite3* db() const { return db_; }
  std::expected<Statement*, VaultError> get(std::string_view sql);

 private:
  sqlite3* db_;
  std::unordered_map<std::string, Statement> statements_;
};

}  // namespace kelvanto::vault
