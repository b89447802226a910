// get_agent_access_client_config, open_agent_access_deep_link and get_agent_access_activity.
#include "agent_connect_families.hpp"
#include "kelvanto/app/agent_connect/activity_rows.hpp"
#include "kelvanto/app/agent_connect/client_snippets.hpp"
#include "kelvanto/mcp_audit/activity_reader.hpp"
#include "kelvanto/platform/url_open.hpp"

namespace kelvanto::app::agent_connect {
namespace {

using Json = nlohmann::ordered_json;

// The launch command is resolved again on each call, so the reply follows the vault path the state
// holds now.
CommandReply client_config(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return client_config_json(resolve_agent_server_command(**state));
}

CommandReply open_deep_link(CommandContext& context) {
  auto target = context.args().required_string("target");
  if (!target) return std::unexpected(target.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // Both links are built before the target is compared, so even an unknown target needs the app
  // state first.
  const AgentClientConfig config = agent_client_snippets(resolve_agent_server_command(**state));
  std::string link;
  if (*target == "vscode") {
    link = config.vscode_deep_link;
  } else if (*target == "cursor") {
    link = config.cursor_deep_link;
  } else {
    return std::unexpected("unknown deep-link target: " + *target);
  }
  if (auto opened = platform::open_url_detached(link); !opened)
    return std::unexpected("open failed: " + opened.error());
  // Success has nothing to report, so the reply is a JSON null.
  return nullptr;
}

// No open vault is not an error: the reply is then an empty array, the same as for a vault without
// activity.
CommandReply activity(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const auto vault = (**state).current_vault.read();
  Json rows = Json::array();
  if (!vault) return rows;
  for (const mcp::ActivityLogEntry& entry : mcp::read_agent_activity(vault->root())) {
    // An entry that yields no row is left out, so the reply can be shorter than the log.
    if (auto row = activity_row_from_entry(entry)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// Stops at the first command the table refuses and hands that result back; nothing here takes out
// the commands added before it.
Added add_snippet_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"get_agent_access_client_config", CommandMode::task, client_config},
        CommandSpec{"open_agent_access_deep_link", CommandMode::task, open_deep_link},
        CommandSpec{"get_agent_access_activity", CommandMode::task, activity}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::agent_connect
