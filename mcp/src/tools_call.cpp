/*
 * Carries one tool call from its parameters to its reply and records it in the audit log. The log
 * is checked before the tool runs and appended to before the result is returned. A failure inside
 * a tool is a normal reply with isError set, while bad parameters or an unusable log give an RPC
 * error.
 */
#include "kelvanto/mcp/tools_call.hpp"

#include <algorithm>
#include <cctype>

namespace kelvanto::mcp {
namespace {

RpcError audit_unavailable() {
  return RpcError{kInternalError, std::string(kAuditUnavailable)};
}

std::optional<std::string> staged_proposal_commit(const ServerState& state, std::string_view name,
                                                  const ToolOutput& output) {
  if (output.is_error || !name.starts_with("propose_") || !output.value.is_object()) return std::nullopt;
  auto id = output.value.find("proposal_id");
  if (id == output.value.end() || !id->is_string()) return std::nullopt;
  return state.tools->proposal_audit_commit(state.vault, id->get_ref<const std::string&>());
}

}  // namespace

// Derives the class from the message wording, so rewording an error can change what is logged. The
// groups are tried in order: "vault error: the vault is not open" matches none and becomes
// "internal".
std::string classify_tool_error(const Json& result) {
  std::string text;
  if (result.is_object()) {
    if (auto error = result.find("error"); error != result.end() && error->is_string())
      text = error->get<std::string>();
  }
  // Lowers ASCII only; bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("disabled") || has("read-only")) return "policy_denied";
  if (has("missing") || has("invalid")) return "invalid_request";
  if (has("no meeting") || has("no contact")) return "not_found";
  if (has("unknown tool")) return "unknown_tool";
  return "internal";
}

// Takes the size of the first array met: {"ok":true,"topics":["a","b"]} counts 2. An empty array
// counts 0, while a result without an array has no count.
std::optional<std::uint64_t> result_count(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  for (const auto& [key, value] : result.items()) {
    if (value.is_array()) return value.size();
  }
  return std::nullopt;
}

std::expected<Json, RpcError> handle_tools_call(ServerState& state, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "missing \"name\""});
  }
  const std::string name = params["name"].get<std::string>();
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();

  // Must come before dispatch, so that a write tool does not stage a proposal when the log is
  // already known to be unusable.
  if (!state.audit.preflight()) return std::unexpected(audit_unavailable());
  // A tool sees the vault as the start-up rescan leaves it, its files (the manifest) included. A
  // search is what an agent tool sends first: it answers beside the rescan where the index allows
  // (the vault's search leaves out the notes the rescan has yet to remove).
  if (state.vault.handle && name != "search_meetings") state.vault.handle->wait_for_rescan();

  const std::optional<std::string> client_name = state.client_name;
  std::optional<std::string> summary = summarize_request(name, arguments);
  // Asked on each call, and the answer overrides a read_write mode in the settings. An unset
  // callback means no override.
  bool forced_read_only = state.read_only_forced ? state.read_only_forced() : false;
  ToolContext context{state.vault, state.access.enabled,
                      state.access.mode == AgentAccessMode::read_write && !forced_read_only, true};
  ToolOutput output = state.tools->dispatch(context, name, arguments, client_name);

  ToolCallEvent event;
  event.client_name = recorded_client_name(client_name);
  // Client-supplied names outside the catalogue are not copied into the log.
  event.tool = is_catalogue_tool(name) ? name : "unknown_tool";
  event.ok = !output.is_error;
  if (output.is_error) {
    event.error_class = classify_tool_error(output.value);
  } else {
    event.result_count = result_count(output.value);
  }
  event.request_summary = std::move(summary);
  event.proposal_commit = staged_proposal_commit(state, name, output);
  // A failed append withholds the result even though the tool has already run.
  if (!state.audit.append(event)) return std::unexpected(audit_unavailable());

  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", compact_json(output.value)}}})},
              {"isError", output.is_error}};
}

}  // namespace kelvanto::mcp
