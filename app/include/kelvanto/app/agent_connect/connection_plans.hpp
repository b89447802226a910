#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/agent_connect/agent_tools.hpp"
#include "kelvanto/app/agent_connect/connection_plan.hpp"
#include "kelvanto/app/agent_connect/server_launch.hpp"

// The plans of the three tools, built from the files and programs as they are now, and the apply
// step that carries a plan's operation out.
namespace kelvanto::app::agent_connect {

// Fails with "codex path needs a home dir", or when an agent tool asked about its entry hangs.
std::expected<AgentConnectionPlan, std::string> plan_agent_connect(AgentTool tool,
                                                                   const AgentServerLaunch& launch);
std::expected<AgentConnectionPlan, std::string> plan_agent_disconnect(AgentTool tool,
                                                                      const AgentServerLaunch& launch);

// Runs the operation; "applied" becomes true when one ran successfully.
std::expected<AgentConnectionPlan, std::string> apply_plan(AgentConnectionPlan plan);

}  // namespace kelvanto::app::agent_connect
