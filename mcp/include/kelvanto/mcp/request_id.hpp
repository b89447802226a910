#pragma once

#include <expected>
#include <string_view>

#include "kelvanto/mcp/jsonrpc.hpp"

namespace kelvanto::mcp {

// The reply id of a parsed request `message` read from `line`: null without an "id" member, the
// id's own text for a number, its compact form for a string or null. An object, an array or a
// boolean is no id JSON-RPC allows: -32600 Invalid Request.
std::expected<ReplyId, RpcError> reply_id(const Json& message, std::string_view line);

}  // namespace kelvanto::mcp
