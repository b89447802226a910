/*
 * Resolves paths and compares them by whole components, so that "/a/vault2" does not pass as lying
 * inside "/a/vault".
 */
#include "vault_move_paths.hpp"

#include <system_error>

namespace kelvanto::vault {

bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    // Running out of `inner` first means it lies above `outer`: "/a" is not within "/a/b".
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return {};
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) return {};
  return resolved;
}

}  // namespace kelvanto::vault
