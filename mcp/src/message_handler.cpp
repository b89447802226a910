/*
 * Turns one line of JSON-RPC text into the text of its reply, or into nothing for a notification.
 * A line is parsed, its reply id settled, and its method and the audit log checked before the
 * method is dispatched; a failure on the way becomes an error reply. The server state passed in
 * supplies the audit log, tools and access settings, and keeps the client name that `initialize`
 * sets.
 */
#include "kelvanto/mcp/message_handler.hpp"

#include "kelvanto/mcp/jsonrpc.hpp"
#include "kelvanto/mcp/request_id.hpp"
#include "kelvanto/mcp/tools_call.hpp"

namespace kelvanto::mcp {
namespace {

const Json& initialize_result() {
  static const Json result = {{"capabilities", {{"tools", Json::object()}}},
                              {"protocolVersion", std::string(kProtocolVersion)},
                              {"serverInfo", {{"name", "kelvanto"}, {"version", "0.0.0"}}}};
  return result;
}

std::optional<std::string> client_name_of(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto info = params.find("clientInfo");
  if (info == params.end() || !info->is_object()) return std::nullopt;
  auto name = info->find("name");
  if (name == info->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

Json listed_tools(ServerState& state) {
  const ToolRegistry& tools = *state.tools;
  // With access off, the list holds just the capabilities tool, or is empty if the registry lacks
  // it.
  if (!state.access.enabled) {
    std::vector<const ToolDefinition*> only;
    if (const ToolEntry* capabilities = tools.find(kCapabilitiesTool))
      only.push_back(&capabilities->definition);
    return tools_list(only);
  }
  // The callback may be unset, which counts as not forced. It is asked again on each listing, so
  // it can withhold the write tools even in read_write mode.
  bool forced_read_only = state.read_only_forced ? state.read_only_forced() : false;
  auto selection = tools.read_tools();
  if (state.access.mode == AgentAccessMode::read_write && !forced_read_only) {
    auto writes = tools.write_tools();
    selection.insert(selection.end(), writes.begin(), writes.end());
  }
  return tools_list(selection);
}

std::expected<Json, RpcError> dispatch(ServerState& state, const std::string& method, const Json& params) {
  const RpcError unavailable{kInternalError, std::string(kAuditUnavailable)};
  if (method == "ping") {
    if (!state.audit.preflight()) return std::unexpected(unavailable);
    return Json::object();
  }
  if (method == "initialize") {
    // Each `initialize` replaces the name, with nothing when `clientInfo` is missing or malformed;
    // that alone does not fail the call. The name stays set even if the append below fails.
    state.client_name = client_name_of(params);
    if (!state.audit.append(ConnectedEvent{recorded_client_name(state.client_name)})) {
      return std::unexpected(unavailable);
    }
    return initialize_result();
  }
  if (method == "tools/list") {
    if (!state.audit.preflight()) return std::unexpected(unavailable);
    return Json{{"tools", listed_tools(state)}};
  }
  if (method == "tools/call") return handle_tools_call(state, params);
  return std::unexpected(RpcError{kMethodNotFound, "unknown method \"" + method + "\""});
}

}  // namespace

std::optional<std::string> handle_message(ServerState& state, std::string_view line) {
  auto message = parse_json_text(line);
  if (!message) return jsonrpc_error(ReplyId{}, kParseError, "invalid JSON: " + message.error());

  const auto id = reply_id(*message, line);
  if (!id) return jsonrpc_error(ReplyId{}, id.error().code, id.error().message);
  const bool has_id = message->is_object() && message->contains("id");
  if (!message->is_object() || !message->contains("method") || !(*message)["method"].is_string()) {
    return jsonrpc_error(*id, kInvalidParams, "missing \"method\"");
  }
  const std::string method = (*message)["method"].get<std::string>();
  const Json params = message->contains("params") ? (*message)["params"] : Json(nullptr);

  // This comes before the audit check so that a notification stays unanswered even when the audit
  // log is unavailable. Both conditions count: `ping` without an id is still answered, and a
  // `notifications/` method with an id goes on to dispatch and ends as an unknown method.
  if (!has_id && method.starts_with("notifications/")) return std::nullopt;
  if (!state.audit.available()) return jsonrpc_error(*id, kInternalError, kAuditUnavailable);

  auto answer = dispatch(state, method, params);
  if (!answer) return jsonrpc_error(*id, answer.error().code, answer.error().message);
  return jsonrpc_result(*id, *answer);
}

}  // namespace kelvanto::mcp
