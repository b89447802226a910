#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvanto/app/settings/settings_store.hpp"
#include "kelvanto/app/settings/vault_location.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/platform/managed_preferences.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_move.hpp"

namespace kelvanto::app::settings {

enum class ActivationPolicy { regular, accessory };

// Markdown files under "meetings" (any depth) and directly in "contacts"; files moved and
// renamed on a clash.
using ContentSummary = vault::ContentSummary;
using MoveSummary = vault::MoveSummary;

using VaultHandle = std::shared_ptr<vault::Vault>;

// The vault library's folder operations that a data-folder change uses. Errors are the vault
// error's message.
class VaultFolderOps {
 public:
  virtual ~VaultFolderOps() = default;
  virtual ContentSummary count_vault_documents(const std::filesystem::path& root) = 0;
  virtual std::expected<void, std::string> move_vault_contents(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               MoveSummary& summary) = 0;
  virtual void remove_empty_dirs(const std::filesystem::path& folder) = 0;
  virtual std::expected<VaultHandle, std::string> open_vault(const std::filesystem::path& root,
                                                             const std::filesystem::path& index_root) = 0;
  virtual std::expected<void, std::string> rescan(const VaultHandle& vault) = 0;
};

// What the settings commands need of the running application: its shared state (each member
// behind its own lock, taken only inside the call) and the desktop shell's services.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;

  virtual SettingsStore& settings_store() = 0;
  virtual std::filesystem::path app_data_dir() = 0;
  virtual const platform::ManagedPreferences& managed_preferences() = 0;
  virtual base::Clock& clock() { return base::system_clock(); }

  // The recorder slot: whether the recorder reports an active capture.
  virtual bool recording_active() = 0;
  // The active draft slot: whether it holds a draft.
  virtual bool draft_active() = 0;

  // The effective vault root and its resolution, each read under its own lock.
  virtual std::filesystem::path vault_path() = 0;
  virtual VaultResolution vault_resolution() = 0;
  // Replaces the shared vault handle, then the root, then the resolution, each under its
  // own write lock.
  virtual void replace_vault(VaultHandle vault, std::filesystem::path root, VaultResolution resolution) = 0;
  virtual VaultFolderOps& vault_ops() = 0;

  // Desktop shell. A failed emission returns false.
  virtual bool emit_to_all_windows(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) = 0;
  virtual void show_or_rebuild_main_window() = 0;
  virtual void set_tray_recording(bool recording) = 0;
};

}  // namespace kelvanto::app::settings
