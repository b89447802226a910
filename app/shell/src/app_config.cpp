/*
 * Fixes how the shell's windows are laid out and answers three access questions: whether a path
 * may be read as an asset, whether a page function belongs to the shell itself, and whether a
 * given window may call it. The two prompt windows share one builder and differ only in label,
 * page and title. The checks keep no state, and a label, function or file ending that is not
 * listed is refused.
 */
#include "kelvanto/shell/app_config.hpp"

#include <algorithm>
#include <array>

namespace kelvanto::shell {
namespace {

WindowOptions prompt_window(std::string_view label, std::string_view page, std::string_view title,
                            double display_width) {
  WindowOptions options;
  options.label = label;
  options.page = page;
  options.title = title;
  options.inner_size = {360, 132};
  // The 376 is the 360 of the window plus a margin of 16, so a display 1440 wide gives x = 1064.
  // Below a width of 392 the result would drop under 16, and the max holds it there.
  options.position = LogicalPosition{std::max(16.0, display_width - 376.0), 40};
  // Built hidden, so it stays unseen until something asks for it to be shown.
  options.visible = false;
  options.focused = false;
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.accepts_focus = false;
  return options;
}

// Read-only queries, app information and events: what the pages' one capability grants.
constexpr std::array kGranted = {
    std::string_view("plugin:app|name"),
    std::string_view("plugin:app|version"),
    std::string_view("plugin:app|identifier"),
    std::string_view("plugin:event|emit"),
    std::string_view("plugin:window|title"),
    std::string_view("plugin:window|is_visible"),
    std::string_view("plugin:window|is_minimized"),
    std::string_view("plugin:window|is_focused"),
    std::string_view("plugin:window|inner_size"),
    std::string_view("plugin:window|scale_factor"),
    // Whether the page holds its window's closes (the end prompt while it asks).
    std::string_view("plugin:window|hold_close"),
};

}  // namespace

WindowOptions main_window_options() {
  WindowOptions options;
  options.label = kMainWindowLabel;
  options.page = "index.html";
  options.title = kProductName;
  options.inner_size = {900, 720};
  options.min_size = LogicalSize{600, 500};
  options.centered = true;
  return options;
}

WindowOptions popup_window_options(double display_width) {
  return prompt_window(kPopupWindowLabel, "popup.html", "Meeting detected", display_width);
}

WindowOptions popup_end_window_options(double display_width) {
  return prompt_window(kPopupEndWindowLabel, "popup_end.html", "Meeting ended", display_width);
}

// Judges the text alone and does not touch the disk. The ending must sit on the last component and
// match in case: "/a/b.wav" passes, while "/a.wav/b" and "/a/b.WAV" do not.
bool asset_path_in_scope(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  const auto name = path.substr(path.rfind('/') + 1);
  for (std::string_view extension : {std::string_view(".wav"), std::string_view(".flac")}) {
    if (name.ends_with(extension)) return true;
  }
  return false;
}

bool is_builtin_page_function(std::string_view name) {
  return name.starts_with("plugin:");
}

bool builtin_page_function_granted(std::string_view window_label, std::string_view name) {
  const bool covered = window_label == kMainWindowLabel || window_label == kPopupWindowLabel ||
                       window_label == kPopupEndWindowLabel;
  return covered && std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
}

}  // namespace kelvanto::shell
