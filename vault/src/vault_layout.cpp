/*
 * Builds the paths of a vault's folders and files by joining fixed names; nothing here touches the
 * disk. The captures folder, info file and in-vault index share the folder from kelvanto_dir,
 * while index_dir_for starts from a separate index root.
 */
#include "kelvanto/vault/vault_layout.hpp"

#include <string>

namespace kelvanto::vault {

std::filesystem::path kelvanto_dir(const std::filesystem::path& root) {
  return root / kKelvantoDirName;
}

std::filesystem::path captures_dir(const std::filesystem::path& root) {
  return kelvanto_dir(root) / kCapturesDirName;
}

std::filesystem::path meetings_dir(const std::filesystem::path& root) {
  return root / kMeetingsDirName;
}

std::filesystem::path vault_info_path(const std::filesystem::path& root) {
  return kelvanto_dir(root) / kVaultInfoFileName;
}

std::filesystem::path in_vault_index_path(const std::filesystem::path& root) {
  return kelvanto_dir(root) / kIndexFileName;
}

std::filesystem::path index_dir_for(const std::filesystem::path& index_root, std::string_view vault_id) {
  return index_root / "index" / vault_id;
}

// Appends without a separator: "a/b" with "-x" gives "a/b-x", not a child of "a/b".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace kelvanto::vault
