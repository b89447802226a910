// The real program's main window as other X clients see it: its icon, a destroy from outside,
// and the rebuilt window, whose close quits a program without a tray.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "program_harness.hpp"
#include "x11_probe.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using shell_gtk::testing::X11Probe;

// Waits until exactly one mapped window is titled "Kelvanto" and is not `other`.
Window wait_for_main_window(const X11Probe& probe, Window other = 0) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto found = probe.windows_titled("Kelvanto");
    if (found.size() == 1 && found[0] != other) return found[0];
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

bool wait_until_gone(const X11Probe& probe) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe.windows_titled("Kelvanto").empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class MainWindowProgramTest : public ::testing::Test {
 protected:
  testing::ProgramEnvironment environment() const {
    testing::ProgramEnvironment env;
    env.variables = {{"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"KELVANTO_VAULT", (dir.path() / "vault").string()}};
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  testing::TempDir dir;
};

TEST_F(MainWindowProgramTest, DestroyedFromOutsideTheWindowIsRebuiltAndItsCloseQuits) {
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();

  const Window first = wait_for_main_window(probe);
  ASSERT_NE(first, 0U) << program.error_output();
  // The window comes from the shell module beside the program.
  EXPECT_NE(
      testing::read_file("/proc/" + std::to_string(program.pid()) + "/maps").find("/kelvanto-shell-gtk.so"),
      std::string::npos);
  const auto icon = probe.net_wm_icon(first);
  ASSERT_EQ(icon.size(), 2U + 32 * 32);
  EXPECT_EQ(icon[0], 32U);
  EXPECT_EQ(icon[1], 32U);

  probe.destroy(first);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(program.wait_for_exit(0ms)) << program.error_output();
  EXPECT_TRUE(program.invoke("show_main_window").contains("ok")) << program.error_output();

  const Window rebuilt = wait_for_main_window(probe, first);
  ASSERT_NE(rebuilt, 0U) << program.error_output();
  EXPECT_EQ(probe.size(rebuilt), (std::pair{900, 600}));
  EXPECT_EQ(probe.net_wm_icon(rebuilt).size(), 2U + 32 * 32);

  // Without a tray the rebuilt window's close quits, as the first one's would.
  probe.request_close(rebuilt);
  ASSERT_TRUE(wait_until_gone(probe)) << program.error_output();
  EXPECT_EQ(program.wait_for_exit(10s), 0) << program.error_output();
}

}  // namespace
}  // namespace kelvanto::app
