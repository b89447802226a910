#pragma once

#include <filesystem>
#include <memory>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/app/settings/settings_store.hpp"

namespace kelvanto::app::settings {

inline constexpr float kRaisedClusterThreshold = 0.7F;
inline constexpr float kLoweredClusterThreshold = 0.55F;
inline constexpr std::string_view kStaleWhisperModel = "base.en";

// Runs the one-shot upgrades in order; true when anything changed or was marked done.
bool migrate_settings(Settings& settings);

// Drops the "local-whisper" entry and its options.
void remove_local_whisper_config(ProviderConfigs& configs);

// Reads the settings file (defaults when it is missing, unreadable or malformed), upgrades it
// and saves it when an upgrade changed it. Never fails.
Settings load_settings_at_startup(const std::filesystem::path& settings_path);

// `load_settings_at_startup` on "<application data folder>/settings.json", kept in a store.
std::shared_ptr<SettingsStore> load_settings(const std::filesystem::path& app_data_dir);

std::filesystem::path settings_path_in(const std::filesystem::path& app_data_dir);

}  // namespace kelvanto::app::settings
