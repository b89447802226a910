#include "kelvanto/vault/vault.hpp"

#include <system_error>
#include <utility>

#include "fts_repair.hpp"
#include "index_relocation.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/vault_layout.hpp"

namespace kelvanto::vault {
namespace {

std::expected<void, VaultError> create_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  return {};
}

}  // namespace

Vault::Vault(std::filesystem::path root, VaultInfo info, VaultIndex index, std::shared_ptr<NoteLockMap> locks)
    : root_(std::move(root)),
      info_(std::move(info)),
      index_(std::move(index)),
      note_locks_(std::move(locks)) {}

std::expected<std::shared_ptr<Vault>, VaultError> Vault::open(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& index_root) {
  if (auto created = create_folder(root); !created) return std::unexpected(std::move(created.error()));
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return std::unexpected(VaultError::not_a_directory(root));
  for (const std::filesystem::path& folder : {kelvanto_dir(root), captures_dir(root), meetings_dir(root)}) {
    if (auto created = create_folder(folder); !created) return std::unexpected(std::move(created.error()));
  }

  auto info = load_or_create_vault_info(root, base::system_clock(), base::random_id_source());
  if (!info) return std::unexpected(std::move(info.error()));

  std::filesystem::path index_path = in_vault_index_path(root);
  if (index_root) {
    const std::filesystem::path index_dir = index_dir_for(*index_root, info->vault_id);
    if (auto created = create_folder(index_dir); !created) return std::unexpected(std::move(created.error()));
    index_path = index_dir / kIndexFileName;
    relocate_in_vault_index(root, index_path);
  }

  auto index = VaultIndex::open(index_path);
  if (!index) return std::unexpected(std::move(index.error()));

  // Handles on the same folder, however it is spelt, share their note locks.
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  std::shared_ptr<Vault> vault(
      new Vault(root, std::move(*info), std::move(*index), shared_note_lock_map(canonical_root)));
  check_fts_integrity(*vault);
  return vault;
}

}  // namespace kelvanto::vault
