#pragma once

#include <optional>
#include <string_view>

#include "kelvanto/shell/window_types.hpp"

namespace kelvanto::shell {

inline constexpr std::string_view kProductName = "Kelvanto";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "ing.kelvanto.app";
inline constexpr std::string_view kPackageName = "kelvanto";
inline constexpr std::string_view kDescription = "Private, effortless meeting notes";

// Applied to every page the shell serves. "asset:" and its loopback origin let audio elements play
// recordings.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; media-src 'self' asset: http://asset.localhost data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPopupWindowLabel = "popup";
inline constexpr std::string_view kPopupEndWindowLabel = "popup_end";

// The window created at start-up.
WindowOptions main_window_options();

// The meeting prompt windows, placed top right of a display `display_width` logical pixels wide.
WindowOptions popup_window_options(double display_width);
WindowOptions popup_end_window_options(double display_width);

// Whether the asset protocol may serve `path`: an absolute path matching "**/*.wav" or "**/*.flac".
bool asset_path_in_scope(std::string_view path);

// The page-side functions of the shell itself ("plugin:window|hide" and the like).
bool is_builtin_page_function(std::string_view name);
// Whether the one capability, which covers the main and the two prompt windows and no other, grants that
// function to the pages of `window_label`.
bool builtin_page_function_granted(std::string_view window_label, std::string_view name);

}  // namespace kelvanto::shell
