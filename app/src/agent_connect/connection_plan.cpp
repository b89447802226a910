/*
 * Turns a plan into JSON, and program arguments into a line that a POSIX shell splits back into
 * the same words. The plan's operation is not part of the JSON.
 */
#include "kelvanto/app/agent_connect/connection_plan.hpp"

#include <algorithm>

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

std::string shell_quote(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").contains(c);
  };
  // An empty argument fails this test and becomes '', as it would vanish from the line otherwise.
  if (!text.empty() && std::ranges::all_of(text, plain)) return std::string(text);
  std::string quoted = "'";
  // A single quote can't stand inside single quotes, so the text closes, adds an escaped one and
  // reopens: it's becomes 'it'\''s'.
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string join_args_for_display(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += shell_quote(arg);
  }
  return line;
}

}  // namespace kelvanto::app::agent_connect
