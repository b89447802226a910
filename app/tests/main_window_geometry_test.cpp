#include "kelvanto/app/main_window_geometry.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kelvanto::app {
namespace {

TEST(MainWindowGeometry, FitsTheMonitor) {
  struct Case {
    shell::Monitor monitor;
    shell::LogicalSize size;
    shell::LogicalPosition position;
  };
  const std::array cases{
      Case{{{1440, 900}, {0, 0}, 1.0}, {900, 810}, {270, 31}},
      Case{{{1024, 640}, {0, 0}, 1.0}, {900, 588}, {62, 12}},
      // Retina-like scale, on a second monitor to the right.
      Case{{{2880, 1800}, {2880, 0}, 2.0}, {900, 810}, {1440 + 270, 31}},
      // Tall monitor: the preferred height stops at 960.
      Case{{{1920, 2160}, {0, 0}, 1.0}, {900, 960}, {510, 586}},
      // Tiny monitor: nothing negative, at least one unit.
      Case{{{20, 40}, {0, 0}, 1.0}, {1, 1}, {9.5, 5.5}},
  };
  for (const auto& c : cases) {
    const auto placement = fit_main_window(c.monitor);
    EXPECT_EQ(placement.size, c.size) << c.monitor.size.width << "x" << c.monitor.size.height;
    EXPECT_EQ(placement.position, c.position) << c.monitor.size.width << "x" << c.monitor.size.height;
  }
}

}  // namespace
}  // namespace kelvanto::app
