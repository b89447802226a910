/*
 * Builds the tray menu and looks at it from the panel's side of the bus. One test starts no
 * watcher and expects the build to be refused; the other starts one and lets a second thread read
 * the menu, change an entry, read again and click. The main thread has to stay in its loop
 * meanwhile to answer that thread, which ends the scenario itself. The second test needs a session
 * bus where nobody else owns the watcher's name.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "gtk_harness.hpp"
#include "status_notifier_watcher.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;

// The program's tray menu as it is installed; the stop item is kept so that tests can change it later.
shell::TrayOptions kelvanto_tray_options(const std::string& png, shell::MenuItem stop_item,
                                         shell::MenuHandler on_menu = {}) {
  using shell::MenuItem;
  using shell::Separator;
  // The order matters to the tests: with separators counted there are thirteen entries, and the
  // stop item has index 5.
  return {"kelvanto-tray",
          {MenuItem("resource_metrics", "CPU —  ·  Mem —", false), Separator{},
           MenuItem("open_main", "Open Kelvanto", true), Separator{},
           MenuItem("start_recording", "Start recording now", true), std::move(stop_item), Separator{},
           MenuItem("toggle_system_audio", "Don't capture system audio", true), Separator{},
           MenuItem("toggle_detection", "Disable meeting detection", true),
           MenuItem("toggle_autostart", "Enable launch at login", true), Separator{},
           MenuItem("quit", "Quit Kelvanto", true)},
          "Kelvanto",
          png,
          true,
          std::move(on_menu)};
}

// It starts disabled, which is why the first listing shows it with "(off)".
shell::MenuItem stop_item() {
  return shell::MenuItem("stop_recording", "Stop recording", false);
}

// A 1 × 1 transparent PNG.
constexpr char kPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N\0\0\0\0IEND\xae\x42\x60\x82";
// The length is given because the data contains zero bytes, at which a plain C string would end;
// the subtraction drops the terminator.
const std::string kPng(kPngBytes, sizeof(kPngBytes) - 1);

TEST(GtkShellTray, WithoutAnIndicatorHostTheTrayIsRefused) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  std::optional<shell::Error> failure;
  EXPECT_EQ(run_scenario(*gtk,
                         [&] {
                           auto tray = app.build_tray(kelvanto_tray_options(kPng, stop_item()));
                           if (!tray) failure = tray.error();
                           app.request_exit(0);
                         }),
            0);
  // Had the tray been built, failure would still be empty and the comparison would fail too.
  EXPECT_EQ(failure, shell::Error::tray_unavailable);
}

// What a panel shows: "label" for an entry (with "(off)" when disabled), "--" for a separator.
std::vector<std::string> shown(const std::vector<StatusNotifierWatcher::MenuEntry>& menu) {
  std::vector<std::string> lines;
  for (const auto& entry : menu) {
    lines.push_back(entry.separator ? "--" : entry.label + (entry.enabled ? "" : " (off)"));
  }
  return lines;
}

TEST(GtkShellTray, PanelShowsTheThirteenEntriesFollowsChangesAndReportsClicks) {
  // Started before the shell, so that a watcher is already on the bus when the tray is built.
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  // This copy and the one in the menu stand for the same entry: changing it here must show up in
  // the panel.
  const auto stop = stop_item();
  std::mutex clicks_mutex;
  std::vector<std::string> clicks;
  std::vector<std::string> installed, changed;
  // Declared after all that its thread uses, so on an early return it is joined before any of that
  // is destroyed.
  std::jthread panel;
  const int code = run_scenario(*gtk, [&] {
    auto tray = app.build_tray(kelvanto_tray_options(kPng, stop, [&](const std::string& id) {
      std::lock_guard lock(clicks_mutex);
      clicks.push_back(id);
    }));
    ASSERT_TRUE(tray) << shell::message(tray.error());
    // The panel's calls wait for the main loop, which serves the menu, so they run on their own thread.
    panel = std::jthread([&, tray = *tray] {
      // If nothing registers within ten seconds, the thread still requests the exit, and the empty
      // listing fails the test instead of leaving the loop running.
      const auto item = watcher.wait_for_item(std::chrono::seconds(10));
      if (item) {
        installed = shown(watcher.menu(*item));
        stop.set_enabled(true);
        stop.set_text("Stop recording now");
        // Changes reach the panel with a delay, so the menu is read up to 50 times, 100 ms apart,
        // until it differs from the first listing.
        for (int attempt = 0; attempt < 50 && (changed.empty() || changed == installed); ++attempt) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          changed = shown(watcher.menu(*item));
        }
        const auto menu = watcher.menu(*item);
        for (const auto& entry : menu) {
          // The disabled entry comes first in the menu, so its click is sent before the one that
          // must be reported.
          if (entry.label == "Open Kelvanto" || entry.label == "CPU —  ·  Mem —")
            watcher.click(*item, entry.id);
        }
      }
      app.request_exit(0);
    });
  });
  // Assigning an empty thread joins the old one, after which both listings can be read without a
  // lock.
  panel = {};
  EXPECT_EQ(code, 0);
  EXPECT_THAT(installed, ::testing::ElementsAre(
                             "CPU —  ·  Mem — (off)", "--", "Open Kelvanto", "--", "Start recording now",
                             "Stop recording (off)", "--", "Don't capture system audio", "--",
                             "Disable meeting detection", "Enable launch at login", "--", "Quit Kelvanto"));
  ASSERT_EQ(changed.size(), 13u);
  EXPECT_EQ(changed[5], "Stop recording now");
  // A disabled entry cannot be clicked.
  std::lock_guard lock(clicks_mutex);
  EXPECT_THAT(clicks, ::testing::ElementsAre("open_main"));
}

}  // namespace
}  // namespace kelvanto::shell_gtk
