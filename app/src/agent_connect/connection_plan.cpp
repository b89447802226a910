#include "kelvanto/app/agent_connect/connection_plan.hpp"

#include <algorithm>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::agent_connect {

nlohmann::ordered_json plan_to_json(const AgentConnectionPlan& plan) {
  nlohmann::ordered_json out;
  out["tool_id"] = plan.tool_id;
  out["tool_name"] = plan.tool_name;
  out["op"] = plan.op;
  out["action"] = plan.action;
  out["target"] = plan.target;
  out["preview"] = plan.preview;
  out["blocked"] = plan.blocked;
  out["message"] = plan.message;
  out["manual_instructions"] =
      plan.manual_instructions ? nlohmann::ordered_json(*plan.manual_instructions) : nullptr;
  out["applied"] = plan.applied;
  return out;
}

std::string join_args_for_display(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    const auto scalars = base::unicode::to_scalars(arg);
    const bool quoted = arg.empty() || std::ranges::any_of(scalars, base::unicode::is_white_space);
    if (quoted) line += '"';
    line += arg;
    if (quoted) line += '"';
  }
  return line;
}

}  // namespace kelvanto::app::agent_connect
