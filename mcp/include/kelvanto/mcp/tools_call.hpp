#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp/jsonrpc.hpp"
#include "kelvanto/mcp/server_state.hpp"

namespace kelvanto::mcp {

// The body of "tools/call": audit check, router, one tool_call record, the result envelope.
std::expected<Json, RpcError> handle_tools_call(ServerState& state, const Json& params);

// A short account of the request that never carries free text the agent typed.
std::optional<std::string> summarize_request(std::string_view tool, const Json& arguments);

// "policy_denied", "invalid_request", "not_found", "unknown_tool" or "internal".
std::string classify_tool_error(const Json& result);

// The length of the first array member (in key order) of an object result.
std::optional<std::uint64_t> result_count(const Json& result);

}  // namespace kelvanto::mcp
