/*
 * Gives users of the same vault root in this process one common lock map, and users of the same
 * key in that map one common lock.
 */
#include "kelvanto/vault/note_locks.hpp"

#include <map>

namespace kelvanto::vault {

std::shared_ptr<NoteLock> NoteLockMap::get(std::string_view key) {
  std::lock_guard guard(mutex_);
  auto found = locks_.find(key);
  if (found == locks_.end()) found = locks_.emplace(std::string(key), std::make_shared<NoteLock>()).first;
  return found->second;
}

std::size_t NoteLockMap::size() const {
  std::lock_guard guard(mutex_);
  return locks_.size();
}

// Roots are compared as paths, so two spellings of one folder would get separate maps. The
// registry holds weak pointers: a map lives only while someone else owns it.
std::shared_ptr<NoteLockMap> shared_note_lock_map(const std::filesystem::path& canonical_root) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::weak_ptr<NoteLockMap>> registry;

  std::lock_guard guard(registry_mutex);
  std::weak_ptr<NoteLockMap>& slot = registry[canonical_root];
  if (auto existing = slot.lock()) return existing;
  // Drop entries of folders no longer open so the registry does not grow with every folder seen.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto map = std::make_shared<NoteLockMap>();
  // Looked up again because the clean-up above also erased the expired entry that slot referred
  // to.
  registry[canonical_root] = map;
  return map;
}

}  // namespace kelvanto::vault
