// Windows as other X clients see them: the default icon, and a window destroyed by someone else.
#include <gmock/gmock.h>

#include "gtk_harness.hpp"
#include "x11_probe.hpp"

namespace kelvanto::shell_gtk {
namespace {

using testing::X11Probe;

TEST(GtkShellOutsideWorld, WindowCarriesTheIconAndSurvivesAnOutsideDestroy) {
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  auto gtk = testing::make_shell(testing::test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  std::vector<unsigned long> icon;
  Window first = 0, second = 0;
  bool forgotten = false;
  const int code = testing::run_scenario(*gtk, [&] {
    ASSERT_TRUE(app.build_window(shell::main_window_options()));
    testing::poll([&] {
      if (!first) {
        const auto found = probe.windows_titled("Kelvanto");
        if (found.size() != 1) return false;
        first = found[0];
        icon = probe.net_wm_icon(first);
        probe.destroy(first);
        return false;
      }
      if (!forgotten) {
        if (gtk->window("main")) return false;
        forgotten = true;
        // Requests on the lost window's name are harmless now; a new one takes its place.
        (void)app.build_window(shell::main_window_options());
        return false;
      }
      const auto found = probe.windows_titled("Kelvanto");
      if (found.size() != 1) return false;
      second = found[0];
      app.request_exit(0);
      return true;
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_GE(icon.size(), 2U);
  EXPECT_EQ(icon[0], 32U);
  EXPECT_EQ(icon[1], 32U);
  EXPECT_EQ(icon.size(), 2U + 32 * 32);
  EXPECT_TRUE(forgotten);
  EXPECT_NE(second, 0U);
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace kelvanto::shell_gtk
