/*
 * Computes the size and position at which the main window fits a monitor, roughly centred with
 * room for the menu bar. Monitor figures are divided by the scale first, so the constants and the
 * result are in logical units.
 */
#include "kelvanto/app/main_window_geometry.hpp"

#include <algorithm>

namespace kelvanto::app {
namespace {

constexpr double kMaxWidth = 900;
constexpr double kEdgeMargin = 24;
constexpr double kMenuBarHeight = 28;
constexpr double kMinPreferredHeight = 680;
constexpr double kMaxPreferredHeight = 960;

}  // namespace

// A 2880 x 1800 monitor at scale 2 counts as 1440 x 900. The size becomes 900 x 810, from 0.9 *
// 900, and the offset is 270 across and (900 - 838) / 2 = 31 down. The scale must not be zero.
WindowPlacement fit_main_window(const shell::Monitor& monitor) {
  const double scale = monitor.scale;
  const double width = monitor.size.width / scale;
  const double height = monitor.size.height / scale;
  const double left = monitor.position.x / scale;
  const double top = monitor.position.y / scale;

  const double available_width = std::max(width - kEdgeMargin, 1.0);
  const double available_height = std::max(height - kMenuBarHeight - kEdgeMargin, 1.0);
  const double preferred_height = std::clamp(0.9 * height, kMinPreferredHeight, kMaxPreferredHeight);

  WindowPlacement placement;
  // The available space wins over the preferred minimum: a height of 600 prefers 680 but gets 600
  // - 28 - 24 = 548.
  placement.size = {std::min(kMaxWidth, available_width), std::min(preferred_height, available_height)};
  placement.position = {left + std::max(0.0, (width - placement.size.width) / 2),
                        top + std::max(0.0, (height - (placement.size.height + kMenuBarHeight)) / 2)};
  return placement;
}

}  // namespace kelvanto::app
