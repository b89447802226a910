#include "kelvanto/app/settings_wiring.hpp"

#include <algorithm>
#include <array>

#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/platform/managed_preferences.hpp"

namespace kelvanto::app {
namespace {

constexpr std::array<std::string_view, 3> kNeedVaultFolderOps{
    "plan_transcript_folder_change", "apply_transcript_folder_change", "set_transcript_folder"};

// The settings commands' view of the running program.
class AppSettingsHost final : public settings::SettingsHost {
 public:
  AppSettingsHost(shell::AppHandle app, std::shared_ptr<AppState> state)
      : app_(std::move(app)), state_(std::move(state)) {}

  settings::SettingsStore& settings_store() override { return *state_->settings_store; }
  std::filesystem::path app_data_dir() override { return state_->app_data_dir; }
  const platform::ManagedPreferences& managed_preferences() override {
    return platform::system_managed_preferences();
  }
  // This build has no recorder, so nothing can be recording.
  bool recording_active() override { return false; }
  bool draft_active() override {
    std::lock_guard lock(state_->active_draft->mutex);
    return state_->active_draft->value.has_value();
  }
  std::filesystem::path vault_path() override { return state_->vault_path.read(); }
  settings::VaultResolution vault_resolution() override { return state_->vault_resolution.read(); }
  void replace_vault(settings::VaultHandle vault, std::filesystem::path root,
                     settings::VaultResolution resolution) override {
    state_->current_vault.replace(std::static_pointer_cast<vault::Vault>(std::move(vault)));
    state_->vault_path.replace(std::move(root));
    state_->vault_resolution.replace(resolution);
  }
  settings::VaultFolderOps& vault_ops() override { return no_vault_ops_; }

  bool emit_to_all_windows(std::string_view event, const nlohmann::ordered_json& payload) override {
    return app_.emit(event, payload).has_value();
  }
  std::expected<void, std::string> set_activation_policy(settings::ActivationPolicy policy) override {
    const auto wanted = policy == settings::ActivationPolicy::accessory ? shell::ActivationPolicy::accessory
                                                                        : shell::ActivationPolicy::regular;
    if (auto applied = app_.set_activation_policy(wanted); !applied) {
      return std::unexpected(std::string(shell::message(applied.error())));
    }
    return {};
  }
  void show_or_rebuild_main_window() override { app::show_or_rebuild_main_window(app_); }
  // This build has no tray to refresh.
  void set_tray_recording(bool) override {}

 private:
  // Never reached: the commands that use these are left out of the table until the vault's
  // folder operations are built in.
  class NoVaultOps final : public settings::VaultFolderOps {
   public:
    settings::ContentSummary count_vault_documents(const std::filesystem::path&) override { return {}; }
    std::expected<void, std::string> move_vault_contents(const std::filesystem::path&,
                                                         const std::filesystem::path&,
                                                         settings::MoveSummary&) override {
      return std::unexpected(std::string(kUnavailable));
    }
    void remove_empty_dirs(const std::filesystem::path&) override {}
    std::expected<settings::VaultHandle, std::string> open_vault(const std::filesystem::path&,
                                                                 const std::filesystem::path&) override {
      return std::unexpected(std::string(kUnavailable));
    }
    std::expected<void, std::string> rescan(const settings::VaultHandle&) override {
      return std::unexpected(std::string(kUnavailable));
    }

   private:
    static constexpr std::string_view kUnavailable = "vault folder operations are not available";
  };

  shell::AppHandle app_;
  std::shared_ptr<AppState> state_;
  NoVaultOps no_vault_ops_;
};

}  // namespace

std::expected<void, std::string> add_settings_commands(CommandTable& table) {
  for (const auto& entry : settings::settings_commands()) {
    if (std::ranges::find(kNeedVaultFolderOps, entry.name) != kNeedVaultFolderOps.end()) continue;
    auto body = [run = entry.run](CommandContext& context) -> CommandReply {
      auto state = context.app().try_state<AppState>();
      if (!state) return run(nullptr, context.raw_args());
      AppSettingsHost host(context.app(), std::move(state));
      return run(&host, context.raw_args());
    };
    if (auto added = table.add({entry.name, CommandMode::task, std::move(body)}); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
