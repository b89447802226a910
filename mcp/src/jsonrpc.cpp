#include "kelvanto/mcp/jsonrpc.hpp"

namespace kelvanto::mcp {

// Written by hand around the id, which is already JSON text; the member order is the sorted one.
std::string jsonrpc_result(const ReplyId& id, const Json& result) {
  return R"({"id":)" + id.json + R"(,"jsonrpc":"2.0","result":)" + compact_json(result) + "}";
}

std::string jsonrpc_error(const ReplyId& id, int code, std::string_view message) {
  const Json error{{"code", code}, {"message", std::string(message)}};
  return R"({"error":)" + compact_json(error) + R"(,"id":)" + id.json + R"(,"jsonrpc":"2.0"})";
}

}  // namespace kelvanto::mcp
