#pragma once

#include <expected>
#include <string>

namespace kelvanto::platform {

// Names the file the fake appends each link to, one line per call, instead of starting the opener.
inline constexpr const char* kTestOpenUrlLogVariable = "KELVANTO_TEST_OPEN_URL_LOG";

// Hands a link to the desktop's opener (xdg-open, found through PATH, no shell) with this
// program's standard streams, and returns once it has started; it is reaped in the background
// and its outcome is not looked at. The error is the start failure's text.
std::expected<void, std::string> open_url_detached(const std::string& url);

}  // namespace kelvanto::platform
