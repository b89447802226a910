#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp/server_state.hpp"

namespace kelvanto::mcp {

// One request line in, at most one reply line out (without its line feed).
std::optional<std::string> handle_message(ServerState& state, std::string_view line);

}  // namespace kelvanto::mcp
