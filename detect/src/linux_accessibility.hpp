#pragma once

#include <memory>

#include "kelvanto/detect/accessibility.hpp"

namespace kelvanto::detect {

// AT-SPI2 for menus and window titles, X11 window titles (by _NET_WM_PID) where AT-SPI has none.
// Trusted when a display or the accessibility bus answers. Calls time out after about a second.
std::shared_ptr<Accessibility> make_linux_accessibility();

}  // namespace kelvanto::detect
