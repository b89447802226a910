/*
 * Forwards the settings code's vault operations to the vault library and turns the library's error
 * objects into plain message strings, so callers deal with text only. Counting and empty-folder
 * removal pass straight through and report no error here. Moving, opening and rescanning give back
 * either success or the library's message.
 */
#include "kelvanto/app/settings/vault_library_ops.hpp"

#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app::settings {

ContentSummary VaultLibraryOps::count_vault_documents(const std::filesystem::path& root) {
  return vault::count_vault_documents(root);
}

std::expected<void, std::string> VaultLibraryOps::move_vault_contents(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to,
                                                                      MoveSummary& summary) {
  auto moved = vault::move_vault_contents(from, to, summary);
  if (!moved) return std::unexpected(moved.error().message());
  return {};
}

void VaultLibraryOps::remove_empty_dirs(const std::filesystem::path& folder) {
  vault::remove_empty_dirs(folder);
}

std::expected<VaultHandle, std::string> VaultLibraryOps::open_vault(const std::filesystem::path& root,
                                                                    const std::filesystem::path& index_root) {
  auto opened = vault::Vault::open(root, index_root);
  if (!opened) return std::unexpected(opened.error().message());
  // The handle is unwrapped and wrapped again because the library's result carries its own error
  // type, not the string promised here.
  return *opened;
}

std::expected<void, std::string> VaultLibraryOps::rescan(const VaultHandle& vault) {
  auto scanned = vault::scan_and_index(*vault);
  if (!scanned) return std::unexpected(scanned.error().message());
  return {};
}

}  // namespace kelvanto::app::settings
