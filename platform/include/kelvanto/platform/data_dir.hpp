#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::platform {

inline constexpr std::string_view kAppId = "ing.kelvanto.app";

enum class DataDirError {
  no_home_folder,  // "no home folder: HOME is not set and the user has no account entry"
};

std::string_view message(DataDirError error);

// The user's home folder: HOME when set and not empty, else the home folder in the account entry
// of the current user; empty when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The per-user application data folder: $XDG_DATA_HOME/<app id>, else <home>/.local/share/<app id>.
// Fails only when XDG_DATA_HOME is unset or empty and there is no home folder.
std::expected<std::filesystem::path, DataDirError> app_data_dir(std::string_view app_id = kAppId);

// Creates `dir` and any missing ancestors, each new folder with mode 0700; an existing folder is
// left as it is.
std::expected<void, base::IoError> create_private_dir(const std::filesystem::path& dir);

}  // namespace kelvanto::platform
