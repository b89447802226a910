#pragma once

#include <string_view>

namespace kelvanto::app {

// Whether an Accept-Encoding header takes Brotli ("br" with no q=0), so a packed file goes out as it is.
bool accepts_brotli(std::string_view accept_encoding);

// Whether an If-None-Match header names `etag` (weak comparison) or is "*": the client's copy is current.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace kelvanto::app
