#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::shell_gtk {

// The origin of the program's own pages; page calls from anywhere else are refused.
inline constexpr std::string_view kPageOrigin = "kelvanto://localhost";

struct PageFile {
  std::string bytes;
  std::string mime;
};

// Finds a packaged front-end file by its path from the web root ("/index.html").
using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;

struct GtkShellOptions {
  PageLookup pages;
  // Built when the loop starts, before the ready event.
  std::vector<shell::WindowOptions> windows;
  // Empty: several copies of the program may run and none gets a reopen event.
  std::string application_id;
  // Where the pages' local storage lives; absent: nothing is kept.
  std::optional<std::filesystem::path> data_dir;
  // Where tray icon images are written; absent: a folder in the user's runtime folder.
  std::optional<std::filesystem::path> runtime_dir;
};

// The GTK 3 / WebKitGTK shell. Fails with `no_display` when no display can be opened.
std::expected<std::shared_ptr<shell::Shell>, shell::Error> create_gtk_shell(GtkShellOptions options);

// The WebKitWebView of a window, for screenshots and tests; main thread only, null when there is none.
void* native_web_view(shell::Shell& gtk_shell, std::string_view label);

}  // namespace kelvanto::shell_gtk
