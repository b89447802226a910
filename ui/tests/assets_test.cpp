/*
 * Checks the real packaged front end through the public lookups: page types and contents, paths
 * that must not resolve, and the exact set of files. A front-end change that adds, drops or
 * renames a file is meant to show up here, so the expected names and counts have to be updated
 * with it.
 */
#include "kelvanto/ui_assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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
  // Paths are compared as plain text: a missing leading slash, a folder or a ".." step matches no
  // entry.
  for (const char* path : {"/missing.html", "index.html", "", "/assets/", "/../index.html"}) {
    EXPECT_FALSE(find_asset(path)) << path;
  }
}

// The pages, their five scripts and one stylesheet, the page icons and the icon set: nothing else, so
// no lazy chunk or library file can be asked for at run time.
TEST(UiAssets, ThePackageHoldsExactlyThePagesScriptsAndIcons) {
  const auto listed = asset_paths();
  const std::set<std::string> paths(listed.begin(), listed.end());
  std::vector<std::string> scripts;
  std::size_t stylesheets = 0;
  for (const auto& path : paths) {
    // Skips the 8 characters of "/assets/" and stops at the first '-', so "/assets/popup_end-x.js"
    // gives "popup_end".
    if (path.ends_with(".js")) scripts.push_back(path.substr(8, path.find('-') - 8));
    if (path.ends_with(".css")) ++stylesheets;
  }
  std::ranges::sort(scripts);
  EXPECT_EQ(scripts, (std::vector<std::string>{"bridge", "index", "popup", "popup_end", "window"}));
  EXPECT_EQ(stylesheets, 1U);
  for (const char* path :
       {"/favicon.svg", "/favicon.ico", "/favicon-16.png", "/favicon-32.png", "/apple-touch-icon.png",
        "/icons/NOTICE.md", "/icons/system/xmark.svg", "/icons/system/chevron-down.svg",
        "/icons/system/plus.svg", "/icons/solid/magnifying-glass.svg", "/icons/solid/circle-notch.svg",
        "/icons/solid/up-right-and-down-left-from-center.svg", "/icons/solid/xmark.svg"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  EXPECT_EQ(
      std::ranges::count_if(paths, [](const std::string& path) { return path.starts_with("/icons/solid/"); }),
      22);
  // The sum is 3 pages, 5 scripts, 1 stylesheet, 5 page icons, the notice, 3 system icons and 22
  // solid ones.
  EXPECT_EQ(paths.size(), 40U);
  // The length is given because the literal starts with a zero byte; without it the view would be
  // empty and match anything.
  EXPECT_TRUE(find_asset("/favicon.ico")->bytes.starts_with(std::string_view("\0\0\1\0", 4)));
}

}  // namespace
}  // namespace kelvanto::ui_assets
