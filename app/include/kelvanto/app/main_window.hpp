#pragma once

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// Shows, un-minimises and focuses the main window, or builds it again when it is gone
// ("index.html", "Kelvanto", 900 × 600). A failed build is logged.
void show_or_rebuild_main_window(const shell::AppHandle& app);

// The main window's close handler while there is a tray: closing only hides the window.
shell::WindowEventHandler main_window_closure(const shell::AppHandle& app);

// Without a tray nothing could bring a hidden window back or quit: closing the main window quits
// the program through the one shutdown.
shell::WindowEventHandler main_window_quit_on_close(const shell::AppHandle& app);

}  // namespace kelvanto::app
