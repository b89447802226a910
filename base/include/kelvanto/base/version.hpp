#pragma once

#include <string_view>

namespace kelvanto::base {

// The version every program reports and writes into note headers.
std::string_view version();

}  // namespace kelvanto::base
