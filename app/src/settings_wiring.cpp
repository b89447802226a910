/*
 * Puts the settings commands into the program's command table and gives them an adapter over the
 * shared app state. Each call builds a fresh adapter holding the app handle and a shared pointer
 * to the state, so the state lasts as long as the call. Through it the commands read settings,
 * vault and recording status, swap the vault, and reach the windows, the tray and the activation
 * policy. When the app has no state to offer, the command runs with a null host instead.
 */
#include "kelvanto/app/settings_wiring.hpp"

#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/recording.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/app/settings/vault_library_ops.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/platform/managed_preferences.hpp"

namespace kelvanto::app {
namespace {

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
  bool recording_active() override { return recording_exists(*state_); }
  bool draft_active() override {
    // The answer is a snapshot: a draft may begin or end as soon as the lock is released.
    std::lock_guard lock(state_->active_draft->mutex);
    return state_->active_draft->value.has_value();
  }
  std::filesystem::path vault_path() override { return state_->vault_path.read(); }
  settings::VaultResolution vault_resolution() override { return state_->vault_resolution.read(); }
  void replace_vault(settings::VaultHandle vault, std::filesystem::path root,
                     settings::VaultResolution resolution) override {
    // Jobs that already copied the old handle keep it alive until they finish.
    state_->current_vault.replace(std::move(vault));
    state_->vault_path.replace(std::move(root));
    state_->vault_resolution.replace(resolution);
  }
  settings::VaultFolderOps& vault_ops() override { return vault_ops_; }

  bool emit_to_all_windows(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Reports only whether the emit worked; the reason for a failure is dropped here.
    return app_.emit(event, payload).has_value();
  }
  std::expected<void, std::string> set_activation_policy(settings::ActivationPolicy policy) override {
    // Maps the settings enum to the shell's own; whatever is not accessory becomes regular.
    const auto wanted = policy == settings::ActivationPolicy::accessory ? shell::ActivationPolicy::accessory
                                                                        : shell::ActivationPolicy::regular;
    if (auto applied = app_.set_activation_policy(wanted); !applied) {
      return std::unexpected(std::string(shell::message(applied.error())));
    }
    return {};
  }
  void show_or_rebuild_main_window() override { app::show_or_rebuild_main_window(app_); }
  void set_tray_recording(bool recording) override { app::set_tray_recording(*state_, recording); }

 private:
  shell::AppHandle app_;
  std::shared_ptr<AppState> state_;
  settings::VaultLibraryOps vault_ops_;
};

}  // namespace

std::expected<void, std::string> add_settings_commands(CommandTable& table) {
  for (const auto& entry : settings::settings_commands()) {
    // The closure keeps its own copy of `run`, since it is called after the loop and its `entry`
    // reference are gone.
    auto body = [run = entry.run](CommandContext& context) -> CommandReply {
      auto state = context.app().try_state<AppState>();
      if (!state) return run(nullptr, context.raw_args());
      // The host lives on this stack frame, so a command must not keep the pointer, or the vault
      // operations reached through it, after it returns.
      AppSettingsHost host(context.app(), std::move(state));
      return run(&host, context.raw_args());
    };
    // The first entry the table refuses ends the loop with its error; entries added before it are
    // not taken out again.
    if (auto added = table.add({entry.name, CommandMode::task, std::move(body)}); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
