/*
 * Pins the shell's fixed settings to exact values: the content security policy, the window options
 * and the paths that the asset scope accepts.
 */
#include "kelvanto/shell/app_config.hpp"

#include <gtest/gtest.h>

namespace kelvanto::shell {
namespace {

TEST(AppConfig, PolicyHasTheFiveDirectivesInOrder) {
  // The length catches text added or dropped in the middle, which the prefix and suffix checks
  // would miss.
  EXPECT_EQ(kContentSecurityPolicy.size(), 147u);
  EXPECT_TRUE(kContentSecurityPolicy.starts_with("default-src 'self'; img-src"));
  EXPECT_TRUE(kContentSecurityPolicy.ends_with("; script-src 'self'"));
}

TEST(AppConfig, WindowsHaveTheirSizesTitlesAndPlaces) {
  const auto main = main_window_options();
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Kelvanto");
  EXPECT_EQ(main.inner_size, (LogicalSize{900, 720}));
  EXPECT_EQ(main.min_size, (LogicalSize{600, 500}));
  EXPECT_TRUE(main.centered && main.visible && main.resizable);

  const auto popup = popup_window_options(1000);
  EXPECT_EQ(popup.title, "Meeting detected");
  EXPECT_EQ(popup.inner_size, (LogicalSize{360, 132}));
  // The popup keeps 16 free at the right edge: 1000 - 360 - 16 = 624.
  EXPECT_EQ(popup.position, (LogicalPosition{624, 40}));
  EXPECT_FALSE(popup.visible || popup.decorations || popup.resizable);
  EXPECT_TRUE(popup.always_on_top);

  // 391 - 360 - 16 gives 15, so the position is held at the minimum of 16.
  EXPECT_EQ(popup_end_window_options(391).position, (LogicalPosition{16, 40}));
  EXPECT_EQ(popup_end_window_options(391).page, "popup_end.html");
}

TEST(AppConfig, AssetScopeServesOnlyWavAndFlac) {
  struct Case {
    std::string_view path;
    bool in_scope;
  };
  // The last view states its length, 11, because a plain literal would end at the NUL and lose the
  // .wav.
  const Case cases[] = {
      {"/home/a/Kelvanto/2026/call.flac", true},
      {"/tmp/x.wav", true},
      {"/tmp/x.txt", false},
      {"/tmp/x.flac.txt", false},
      {"/tmp/x.FLAC", false},
      {"/tmp/flac", false},
      {"relative/x.wav", false},
      {"", false},
      {std::string_view("/tmp/a\0.wav", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_in_scope(c.path), c.in_scope) << c.path;
}

}  // namespace
}  // namespace kelvanto::shell
