#include "kelvanto/mcp/jsonrpc.hpp"

namespace kelvanto::mcp {

std::string jsonrpc_result(const Json& id, const Json& result) {
  return compact_json(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

std::string jsonrpc_error(const Json& id, int code, std::string_view message) {
  return compact_json(Json{
      {"error", Json{{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

}  // namespace kelvanto::mcp
