#pragma once

#include "kelvanto/shell/geometry.hpp"

namespace kelvanto::app {

struct WindowPlacement {
  shell::LogicalSize size;
  shell::LogicalPosition position;
};

// The main window's start-up size and position on `monitor`: 900 wide at most, 90 % of the
// monitor's height within 680..960, kept clear of the menu bar and the screen edges, centred.
WindowPlacement fit_main_window(const shell::Monitor& monitor);

}  // namespace kelvanto::app
