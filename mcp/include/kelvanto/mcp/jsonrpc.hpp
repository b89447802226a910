#pragma once

#include <string>
#include <string_view>

#include "kelvanto/mcp_audit/json_text.hpp"

namespace kelvanto::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kAuditUnavailable = "audit_unavailable";

struct RpcError {
  int code;
  std::string message;
};

// A request id as it goes back to the client, as JSON text: a number keeps the very digits it
// was sent with, which a double could not hold.
struct ReplyId {
  std::string json = "null";
};

// {"id":ID,"jsonrpc":"2.0","result":RESULT}, compact with sorted members.
std::string jsonrpc_result(const ReplyId& id, const Json& result);
// {"error":{"code":CODE,"message":MESSAGE},"id":ID,"jsonrpc":"2.0"}
std::string jsonrpc_error(const ReplyId& id, int code, std::string_view message);

}  // namespace kelvanto::mcp
