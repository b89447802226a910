#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::ui_assets {

// One file of the packaged front end, decompressed.
struct Asset {
  std::string bytes;
  std::string mime;
};

// Looks a file up by its path from the web root ("/index.html"); "/" means "/index.html".
std::optional<Asset> find_asset(std::string_view path);

// Every packaged path, sorted.
std::vector<std::string> asset_paths();

}  // namespace kelvanto::ui_assets
