#include "kelvanto/ui_assets/assets.hpp"

#include <gtest/gtest.h>

namespace kelvanto::ui_assets {
namespace {

TEST(UiAssets, PagesAreServedDecompressedWithTheirTypes) {
  for (const char* page : {"/index.html", "/popup.html", "/popup_end.html"}) {
    const auto asset = find_asset(page);
    ASSERT_TRUE(asset) << page;
    EXPECT_EQ(asset->mime, "text/html; charset=utf-8");
    EXPECT_TRUE(asset->bytes.starts_with("<!doctype html>")) << page;
  }
  EXPECT_EQ(find_asset("/")->bytes, find_asset("/index.html")->bytes);
}

TEST(UiAssets, ScriptsLiveUnderAssetsAndUnknownPathsAreAbsent) {
  bool has_script = false;
  for (const auto& path : asset_paths()) {
    if (path.ends_with(".js")) {
      has_script = true;
      EXPECT_TRUE(path.starts_with("/assets/")) << path;
      EXPECT_EQ(find_asset(path)->mime, "text/javascript; charset=utf-8");
    }
  }
  EXPECT_TRUE(has_script);
  for (const char* path : {"/missing.html", "index.html", "", "/assets/", "/../index.html"}) {
    EXPECT_FALSE(find_asset(path)) << path;
  }
}

}  // namespace
}  // namespace kelvanto::ui_assets
