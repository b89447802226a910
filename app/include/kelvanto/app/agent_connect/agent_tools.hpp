#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

// The agent tools Kelvanto can connect to its agent-access server, and whether each seems to be
// installed. Detection only looks at PATH and HOME; it never fails. Claude Code and VS Code are
// connected by running their program, so they count only when it is on the PATH and executable.
namespace kelvanto::app::agent_connect {

enum class AgentTool { claude_code, codex, vscode };

struct AgentToolInfo {
  AgentTool tool;
  std::string_view id;
  std::string_view name;
  std::string_view mechanism;
  bool supports_disconnect;
};

// In table order, which is also the tie-break of the detection reply.
const std::array<AgentToolInfo, 3>& agent_tool_table();
const AgentToolInfo& agent_tool_info(AgentTool tool);
// Byte-for-byte, case-sensitive.
std::optional<AgentTool> agent_tool_from_id(std::string_view id);

// A regular file (links followed, execute bit not needed) of that name in a PATH folder; an empty
// PATH entry stands for the working folder.
bool find_on_path(std::string_view name);

struct DetectedAgentTool {
  const AgentToolInfo* info;
  bool detected;
};

// Detected tools first, each group in table order.
std::vector<DetectedAgentTool> detect_agent_tools();

}  // namespace kelvanto::app::agent_connect
