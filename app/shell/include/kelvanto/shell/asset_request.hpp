#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::shell {

// The absolute file path an "asset://localhost/<percent-encoded path>" URI names, or nothing.
std::optional<std::string> asset_uri_path(std::string_view uri);

// How to answer a request for a file of `size` bytes with an optional "Range" header.
struct RangeAnswer {
  int status = 200;  // 200, 206 or 416
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::string content_range;  // empty for 200
};

// Single byte ranges only; anything else gets the whole file. A 206 answer holds at most `max_chunk` bytes.
RangeAnswer answer_range(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t max_chunk);

// The answer to one asset request. A whole file is streamed from `fd` (owned by the caller afterwards);
// a byte range comes in `body`.
struct AssetResponse {
  int status = 404;
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int fd = -1;
  std::uint64_t length = 0;
};

// Serves only absolute paths inside the asset scope, checked on the path asked for and on the file it
// resolves to, so a link named x.flac cannot reach another kind of file.
AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range);

}  // namespace kelvanto::shell
