#pragma once

#include <cstddef>

#include "kelvanto/mcp/server_state.hpp"

namespace kelvanto::mcp {

// A request line longer than this (before its line feed) is answered with a parse error unread;
// far above any tool's arguments.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Newline-delimited JSON-RPC on the two descriptors, one request at a time, until the input ends
// or the channel fails.
void serve_stdio(ServerState& state, int input_fd = 0, int output_fd = 1);

}  // namespace kelvanto::mcp
