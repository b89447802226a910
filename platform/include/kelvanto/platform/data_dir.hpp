#pragma once

#include <filesystem>
#include <string_view>

namespace kelvanto::platform {

inline constexpr std::string_view kAppId = "ing.kelvanto.app";

// The per-user application data folder: $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>.
std::filesystem::path app_data_dir(std::string_view app_id = kAppId);

}  // namespace kelvanto::platform
