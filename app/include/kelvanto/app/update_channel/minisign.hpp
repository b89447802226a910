#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvanto::app::update_channel {

// Checks a minisign signature over `message`. `public_key` is the Base64 of a whole `.pub` file,
// `signature` that of a whole `.minisig`; the key id must match, "Ed" and "ED" (prehashed) are
// accepted, and the global signature over the trusted comment must hold.
std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view message);

}  // namespace kelvanto::app::update_channel
