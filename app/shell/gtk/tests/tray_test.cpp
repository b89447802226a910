#include <gmock/gmock.h>

#include "gtk_harness.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;

shell::TrayOptions kelvanto_tray_options(const std::string& png) {
  using shell::MenuItem;
  using shell::Separator;
  return {"kelvanto-tray",
          {MenuItem("resource_metrics", "CPU —  ·  Mem —", false), Separator{},
           MenuItem("open_main", "Open Kelvanto", true), Separator{},
           MenuItem("start_recording", "Start recording now", true),
           MenuItem("stop_recording", "Stop recording", false), Separator{},
           MenuItem("toggle_system_audio", "Don't capture system audio", true), Separator{},
           MenuItem("toggle_detection", "Disable meeting detection", true),
           MenuItem("toggle_autostart", "Enable launch at login", true), Separator{},
           MenuItem("quit", "Quit Kelvanto", true)},
          "Kelvanto",
          png,
          true,
          {}};
}

// A 1 × 1 transparent PNG.
constexpr char kPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N\0\0\0\0IEND\xae\x42\x60\x82";
const std::string kPng(kPngBytes, sizeof(kPngBytes) - 1);

TEST(GtkShellTray, WithoutAnIndicatorHostTheTrayIsRefused) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  std::optional<shell::Error> failure;
  EXPECT_EQ(run_scenario(*gtk,
                         [&] {
                           auto tray = app.build_tray(kelvanto_tray_options(kPng));
                           if (!tray) failure = tray.error();
                           app.request_exit(0);
                         }),
            0);
  EXPECT_EQ(failure, shell::Error::tray_unavailable);
}

}  // namespace
}  // namespace kelvanto::shell_gtk
