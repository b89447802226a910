#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/app/settings/settings_host.hpp"

namespace kelvanto::app::settings {

inline constexpr std::string_view kStopRecordingFirst = "Stop recording to change your data folder.";
inline constexpr std::string_view kRelativeFolder =
    "That path is relative — pick the folder by its full path.";

// The vault root in use, the default folder and how the root was chosen.
struct StorageInfo {
  std::filesystem::path effective_vault_root;
  std::filesystem::path default_vault_root;
  VaultResolution resolution = VaultResolution::Default;
};

StorageInfo storage_info(SettingsHost& host);

// {effective_vault_root, default_vault_root, vault_root_resolution}; fails with
// "path contains invalid UTF-8 characters".
std::expected<nlohmann::ordered_json, std::string> storage_json(const StorageInfo& storage);
nlohmann::ordered_json content_json(const ContentSummary& content);
nlohmann::ordered_json move_json(const MoveSummary& summary);

// The requested folder, trimmed; none for the default folder. A relative path, or a folder that
// fails the check, gives the user's message.
std::expected<std::optional<std::string>, std::string> read_requested_folder(
    const std::optional<std::string>& path);

struct FolderChangePlan {
  std::filesystem::path current_root;
  std::filesystem::path target_root;
  bool same_folder = false;
  ContentSummary current_content;
  ContentSummary target_content;
};

// What a change would do; changes nothing.
std::expected<FolderChangePlan, std::string> plan_transcript_folder_change(
    SettingsHost& host, const std::optional<std::string>& path);

struct FolderChangeOutcome {
  Settings settings;  // the copy taken when `transcript_folder` was written
  StorageInfo storage;
  std::optional<MoveSummary> migrated;
  ContentSummary now_showing;
};

// Saves the folder, resolves the new root as start-up does, moves the notes and contacts
// unless `keep_separate`, opens and rescans the vault there, swaps it in and tells the windows.
std::expected<FolderChangeOutcome, std::string> change_data_folder(SettingsHost& host,
                                                                   const std::optional<std::string>& path,
                                                                   bool keep_separate);

}  // namespace kelvanto::app::settings
