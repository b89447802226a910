/*
 * Declares a final implementation of the VaultFolderOps interface, so code that holds only the
 * interface reaches these operations through virtual calls. It adds no fields of its own, and a
 * failed move, open or rescan comes back as a string in std::expected.
 */
#pragma once

#include "kelvanto/app/settings/settings_host.hpp"

namespace kelvanto::app::settings {

// The data-folder change's vault operations, carried out by the vault library.
class VaultLibraryOps final : public VaultFolderOps {
 public:
  ContentSummary count_vault_documents(const std::filesystem::path& root) override;
  // `summary` is an out-parameter because a failed result carries only its error string.
  std::expected<void, std::string> move_vault_contents(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       MoveSummary& summary) override;
  void remove_empty_dirs(const std::filesystem::path& folder) override;
  std::expected<VaultHandle, std::string> open_vault(const std::filesystem::path& root,
                                                     const std::filesystem::path& index_root) override;
  std::expected<void, std::string> rescan(const VaultHandle& vault) override;
};

}  // namespace kelvanto::app::settings
