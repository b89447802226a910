#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings {

// How the vault folder in use was chosen.
enum class VaultResolution : unsigned char { Default, Custom, FallbackInvalidCustom, EnvOverride };

// "Default", "Custom", "FallbackInvalidCustom", "EnvOverride" (log lines).
std::string_view resolution_name(VaultResolution resolution);
// "default", "custom", "fallback_invalid_custom", "env_override" (replies).
std::string_view resolution_reply_text(VaultResolution resolution);

enum class FolderCheckKind { usable, missing, not_a_folder, unusable };

struct FolderCheck {
  FolderCheckKind kind = FolderCheckKind::usable;
  std::string error;  // the operating system's text, for `unusable`

  bool usable() const { return kind == FolderCheckKind::usable; }
};

inline constexpr std::string_view kWritableProbeName = ".kelvanto-writable-probe";

// The folder exists (symbolic links followed), is a folder and takes a new file.
FolderCheck probe_folder_writable(const std::filesystem::path& folder);

// The user's message for every outcome but `usable`.
std::string describe_folder_problem(const FolderCheck& check);

// Both canonical forms when both resolve, else the paths as given; compared by components.
bool is_same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::string_view kVaultOverrideVariable = "KELVANTO_VAULT";

// "<application data folder>/vault".
std::filesystem::path default_vault_root(const std::filesystem::path& app_data_dir);

struct ResolvedVault {
  std::filesystem::path root;
  VaultResolution resolution = VaultResolution::Default;
};

// KELVANTO_VAULT, then `transcript_folder` when it passes the folder check, else the default
// folder. Never fails; an unusable stored folder is logged and tried again next time.
ResolvedVault resolve_vault_path(const Settings& settings, const std::filesystem::path& app_data_dir);

}  // namespace kelvanto::app::settings
