#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::platform {

inline constexpr std::string_view kAppId = "ing.kelvanto.app";

// The per-user application data folder: $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>.
std::filesystem::path app_data_dir(std::string_view app_id = kAppId);

// Creates `dir` and any missing ancestors, each new folder with mode 0700; an existing folder is
// left as it is.
std::expected<void, base::IoError> create_private_dir(const std::filesystem::path& dir);

}  // namespace kelvanto::platform
