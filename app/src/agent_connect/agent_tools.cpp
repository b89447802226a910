/*
 * Holds the table of agent tools that Kelvanto can be added to and works out which of them are
 * present on this machine. Lookups by enum value or by id read the same constant table, and
 * detection combines it with searches of PATH and the home folder. Nothing is cached, so each
 * detection reflects the environment at that moment.
 */
#include "kelvanto/app/agent_connect/agent_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kelvanto/app/agent_connect/agent_programs.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByCommandLine = "Runs its command line to add Kelvanto.";

// `agent_tool_info` uses the enum value as an index, so the rows must stand in the order of those
// values.
const std::array<AgentToolInfo, 3> kTable{{
    {AgentTool::claude_code, "claude-code", "Claude Code", kByCommandLine, true},
    {AgentTool::codex, "codex", "OpenAI Codex", "Adds a Kelvanto entry to its configuration file.", true},
    {AgentTool::vscode, "vscode", "VS Code", kByCommandLine, false},
}};

bool regular_file_at(const fs::path& path) {
  std::error_code error;
  // With the error code, a path that cannot be read counts as absent instead of throwing.
  return fs::is_regular_file(path, error);
}

bool folder_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

bool home_folder_exists(std::initializer_list<std::string_view> relatives) {
  const auto folder = home();
  if (!folder) return false;
  return std::ranges::any_of(relatives,
                             [&](std::string_view relative) { return folder_at(*folder / relative); });
}

bool detected(AgentTool tool) {
  switch (tool) {
    // Connected by running their program: without one they cannot be, whatever folders exist.
    case AgentTool::claude_code:
      return program_on_path("claude").has_value();
    case AgentTool::vscode:
      return program_on_path("code").has_value();
    case AgentTool::codex:
      // Either sign is enough, because this tool is connected through its configuration file and
      // its program need not run.
      return find_on_path("codex") || home_folder_exists({".codex"});
  }
  return false;
}

}  // namespace

const std::array<AgentToolInfo, 3>& agent_tool_table() {
  return kTable;
}

const AgentToolInfo& agent_tool_info(AgentTool tool) {
  return kTable[static_cast<std::size_t>(tool)];
}

std::optional<AgentTool> agent_tool_from_id(std::string_view id) {
  for (const AgentToolInfo& info : kTable) {
    // The match is exact, so "codex" is found and "Codex" is not.
    if (info.id == id) return info.tool;
  }
  return std::nullopt;
}

// Walks PATH as `program_on_path` does but asks only for a regular file, with no check of execute
// permission.
bool find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
    if (regular_file_at(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<DetectedAgentTool> detect_agent_tools() {
  std::vector<DetectedAgentTool> tools;
  // The pointers refer to the constant table, so they stay valid after this returns.
  for (const AgentToolInfo& info : kTable) tools.push_back({&info, detected(info.tool)});
  // Detected tools come first, and the stable sort keeps table order within each group: with only
  // Claude Code missing, the result is codex, vscode, claude-code.
  std::ranges::stable_sort(tools, std::greater<>{}, &DetectedAgentTool::detected);
  return tools;
}

}  // namespace kelvanto::app::agent_connect
