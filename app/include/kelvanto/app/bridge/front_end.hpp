#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::app {

struct FrontEndAsset {
  std::string bytes;
  std::string mime;
};

// A file of the front end packed into the program, by its path from the web root ("/" is the
// main page); none when the path is unknown or the build packs no front end.
std::optional<FrontEndAsset> find_front_end_asset(std::string_view path);

// The same file as packed: Brotli bytes that live as long as the program, and its entity tag.
struct PackedFrontEndAsset {
  std::string_view brotli;
  std::string_view mime;
  std::string_view etag;
};
std::optional<PackedFrontEndAsset> find_packed_front_end_asset(std::string_view path);

}  // namespace kelvanto::app
