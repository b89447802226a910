/*
 * Hands out one prepared statement for each SQL text, prepared at first use and reset at later
 * ones.
 */
#include "statement_cache.hpp"

namespace kelvanto::vault {

std::expected<Statement*, VaultError> StatementCache::get(std::string_view sql) {
  const std::string key(sql);
  if (auto found = statements_.find(key); found != statements_.end()) {
    found->second.reset();
    return &found->second;
  }
  auto prepared = Statement::prepare(db_, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The pointer stays valid as the map grows, because unordered_map does not move its elements.
  return &statements_.emplace(key, std::move(*prepared)).first->second;
}

}  // namespace kelvanto::vault
