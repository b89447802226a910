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

// One file as the program holds it: its Brotli bytes, served as they are to a client that takes them.
struct PackedAsset {
  std::string_view brotli;
  std::string_view mime;
  std::string_view etag;  // quoted entity tag of the content
};
std::optional<PackedAsset> find_packed_asset(std::string_view path);

// Every packaged path, sorted.
std::vector<std::string> asset_paths();

}  // namespace kelvanto::ui_assets
