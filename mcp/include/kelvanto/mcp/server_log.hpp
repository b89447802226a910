#pragma once

#include <string_view>

namespace kelvanto::mcp {

inline constexpr std::string_view kServerLogTarget = "kelvanto_mcp_server";

// The stderr logger of the server: filtered by KELVANTO_LOG, error level only when it is unset.
// Directives that cannot be read are reported on standard error and ignored.
void init_server_logging();

}  // namespace kelvanto::mcp
