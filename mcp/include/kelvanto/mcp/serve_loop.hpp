#pragma once

#include "kelvanto/mcp/server_state.hpp"

namespace kelvanto::mcp {

// Newline-delimited JSON-RPC on the two descriptors, one request at a time, until the input ends
// or the channel fails.
void serve_stdio(ServerState& state, int input_fd = 0, int output_fd = 1);

}  // namespace kelvanto::mcp
