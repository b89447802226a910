// detect_agent_tools, set_agent_access_enabled and the four connect and disconnect commands.
#include "agent_connect_families.hpp"
#include "kelvanto/app/agent_connect/agent_tools.hpp"
#include "kelvanto/app/agent_connect/connection_plans.hpp"
#include "kelvanto/app/settings/commands.hpp"

namespace kelvanto::app::agent_connect {
namespace {

using Json = nlohmann::ordered_json;

CommandReply detect(CommandContext&) {
  Json reply = Json::array();
  for (const DetectedAgentTool& tool : detect_agent_tools()) {
    Json entry;
    entry["id"] = tool.info->id;
    entry["name"] = tool.info->name;
    entry["detected"] = tool.detected;
    entry["supports_disconnect"] = tool.info->supports_disconnect;
    entry["mechanism"] = tool.info->mechanism;
    reply.push_back(std::move(entry));
  }
  return reply;
}

// The server reads this switch from the file, so a save that fails must not leave the program
// showing a value the server never sees.
CommandReply set_agent_access_enabled(CommandContext& context) {
  auto enabled = context.args().required_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  bool previous = false;
  auto saved = (**state).settings_store->update_or_revert(
      [&](settings::Settings& s) {
        previous = s.agent_access.enabled;
        s.agent_access.enabled = *enabled;
      },
      [&](settings::Settings& s) { s.agent_access.enabled = previous; });
  if (!saved) return std::unexpected("settings write failed: " + saved.error());
  return settings::settings_reply(*saved);
}

using Planner = std::expected<AgentConnectionPlan, std::string> (*)(AgentTool, const AgentServerLaunch&);

CommandReply plan_command(CommandContext& context, Planner planner, bool apply) {
  auto id = context.args().required_string("toolId");
  if (!id) return std::unexpected(id.error());
  const auto tool = agent_tool_from_id(*id);
  if (!tool) return std::unexpected("unknown tool: " + *id);
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto plan = planner(*tool, resolve_agent_server_command(**state));
  if (!plan) return std::unexpected(plan.error());
  if (apply) {
    plan = apply_plan(std::move(*plan));
    if (!plan) return std::unexpected(plan.error());
  }
  return plan_to_json(*plan);
}

CommandReply preview_connect(CommandContext& context) {
  return plan_command(context, plan_agent_connect, false);
}
CommandReply apply_connect(CommandContext& context) {
  return plan_command(context, plan_agent_connect, true);
}
CommandReply preview_disconnect(CommandContext& context) {
  return plan_command(context, plan_agent_disconnect, false);
}
CommandReply apply_disconnect(CommandContext& context) {
  return plan_command(context, plan_agent_disconnect, true);
}

}  // namespace

Added add_connect_commands(CommandTable& table) {
  // The plans may run an agent tool, which can take up to its time-out: each on a thread of its
  // own, so no click holds the runtime's workers that answer every other command.
  for (const CommandSpec& spec :
       {CommandSpec{"detect_agent_tools", CommandMode::task, detect},
        CommandSpec{"set_agent_access_enabled", CommandMode::task, set_agent_access_enabled},
        CommandSpec{"preview_agent_connect", CommandMode::blocking, preview_connect},
        CommandSpec{"apply_agent_connect", CommandMode::blocking, apply_connect},
        CommandSpec{"preview_agent_disconnect", CommandMode::blocking, preview_disconnect},
        CommandSpec{"apply_agent_disconnect", CommandMode::blocking, apply_disconnect}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::agent_connect
