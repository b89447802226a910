#pragma once

#include <string>
#include <string_view>

namespace kelvanto::app {

// 32 random bytes from the kernel, as 64 lower-case hex digits.
std::string new_session_token();

// Compares in time independent of where the texts first differ.
bool same_token(std::string_view presented, std::string_view expected);

}  // namespace kelvanto::app
