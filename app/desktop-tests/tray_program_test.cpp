// The real program on a display: its tray as a panel sees it, and start-up without a panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program_harness.hpp"
#include "status_notifier_watcher.hpp"
#include "x11_probe.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using shell_gtk::testing::StatusNotifierWatcher;
using shell_gtk::testing::X11Probe;

// The mapped main window, once there is exactly one; 0 when none came within 60 s.
Window wait_for_main_window(const X11Probe& probe) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto found = probe.windows_titled("Kelvanto");
    if (found.size() == 1) return found[0];
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// Processes of ours that carry `home` in their environment, "<pid> <command>" each: whatever the
// program started.
std::vector<std::string> processes_with_home(const std::filesystem::path& home) {
  const std::string needle = "HOME=" + home.string();
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    if (!environ) continue;
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == needle) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string command;
        std::getline(cmdline, command, '\0');
        found.push_back(entry.path().filename().string() + " " + command);
        break;
      }
    }
  }
  return found;
}

// The web engine's helper processes see the program's end on their own, a moment after it exits:
// what is still there once they have had 10 s to notice.
std::vector<std::string> processes_left_with_home(const std::filesystem::path& home) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> left = processes_with_home(home);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = processes_with_home(home);
  }
  return left;
}

std::vector<std::string> shown(const std::vector<StatusNotifierWatcher::MenuEntry>& menu) {
  std::vector<std::string> lines;
  for (const auto& entry : menu) {
    lines.push_back(entry.separator ? "--" : entry.label + (entry.enabled ? "" : " (off)"));
  }
  return lines;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  testing::ProgramEnvironment environment() const {
    testing::ProgramEnvironment env;
    env.variables = {{"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", runtime_dir().string()},
                     {"KELVANTO_VAULT", (dir.path() / "vault").string()}};
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }
  std::filesystem::path runtime_dir() const {
    const auto path = dir.path() / "run";
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  testing::TempDir dir;
};

// Runs first: no watcher owns the panel's name yet.
TEST_F(DesktopProgramTest, WithoutAPanelTheProgramRunsOnWithoutATray) {
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  EXPECT_EQ(program.invoke("enrollment_phrase").contains("ok"), true);
  EXPECT_THAT(program.error_output(),
              ::testing::HasSubstr("tray icon install failed: no status notifier host is available"));
  // The missing tray is one line, and the window's start misuses nothing of GTK's.
  const auto log = program.error_output();
  EXPECT_EQ(log.find("tray icon install failed"), log.rfind("tray icon install failed")) << log;
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("-CRITICAL")));
}

// Nothing could bring a hidden window back: the close quits through the program's shutdown.
TEST_F(DesktopProgramTest, WithoutAPanelClosingTheMainWindowQuitsAndLeavesNothingRunning) {
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  const Window window = wait_for_main_window(probe);
  ASSERT_NE(window, 0U) << program.error_output();
  ASSERT_THAT(program.error_output(), ::testing::HasSubstr("tray icon install failed"));

  probe.request_close(window);
  EXPECT_EQ(program.wait_for_exit(10s), 0) << program.error_output();
  EXPECT_THAT(processes_left_with_home(dir.path()), ::testing::IsEmpty());
}

TEST_F(DesktopProgramTest, PanelShowsTheProgramsMenuFollowsTheSettingsAndQuits) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  testing::write_file(dir.path() / "data" / "ing.kelvanto.app" / "settings.json",
                      R"({"system_audio_enabled": true})");
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  const auto item = watcher.wait_for_item(20s);
  ASSERT_TRUE(item.has_value()) << program.error_output();
  EXPECT_THAT(
      shown(watcher.menu(*item)),
      ::testing::ElementsAre("CPU —  ·  Mem — (off)", "--", "Open Kelvanto", "--", "Start recording now",
                             "Stop recording (off)", "--", "Don't capture system audio", "--",
                             "Disable meeting detection", "Enable launch at login", "--", "Quit Kelvanto"));

  // A switch made in the window shows in the tray.
  EXPECT_TRUE(program.invoke("set_detection_enabled", R"({"enabled": false})").contains("ok"));
  std::vector<std::string> menu;
  for (int attempt = 0; attempt < 100; ++attempt) {
    menu = shown(watcher.menu(*item));
    if (menu.size() == 13 && menu[9] == "Enable meeting detection") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_EQ(menu[9], "Enable meeting detection");

  // With a tray the close only hides the window; the tray brings it back.
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  const Window window = wait_for_main_window(probe);
  ASSERT_NE(window, 0U) << program.error_output();
  probe.request_close(window);
  bool hidden = false;
  for (int attempt = 0; attempt < 100 && !hidden; ++attempt) {
    hidden = probe.windows_titled("Kelvanto").empty();
    if (!hidden) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(program.wait_for_exit(1s)) << program.error_output();
  EXPECT_TRUE(program.invoke("enrollment_phrase").contains("ok"));

  for (const auto& entry : watcher.menu(*item)) {
    if (entry.label == "Quit Kelvanto") {
      EXPECT_TRUE(watcher.click(*item, entry.id));
    }
  }
  EXPECT_EQ(program.wait_for_exit(30s), 0) << program.error_output();
}

}  // namespace
}  // namespace kelvanto::app
