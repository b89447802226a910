#include "kelvanto/app/agent_connect/connection_plans.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kelvanto/app/agent_connect/agent_programs.hpp"
#include "kelvanto/app/agent_connect/codex_config.hpp"
#include "kelvanto/app/agent_connect/config_rewrite.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVsCodeUserFolder = "Library/Application Support/Code/User";

std::optional<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

std::expected<fs::path, std::string> codex_config_path() {
  const auto folder = home();
  if (!folder) return std::unexpected(std::string("codex path needs a home dir"));
  return *folder / ".codex" / "config.toml";
}

std::vector<std::string> server_args(const AgentServerLaunch& launch) {
  return {launch.command, "--vault", display_text(launch.vault), "--settings-path",
          display_text(launch.settings)};
}

AgentConnectionPlan plan_for(AgentTool tool, std::string op) {
  const AgentToolInfo& info = agent_tool_info(tool);
  AgentConnectionPlan plan;
  plan.tool_id = std::string(info.id);
  plan.tool_name = std::string(info.name);
  plan.op = std::move(op);
  return plan;
}

bool claude_has_kelvanto_entry() {
  auto ran = run_agent_program("claude", {"mcp", "get", "kelvanto"});
  return ran && ran->status.success();
}

AgentConnectionPlan claude_connect(const AgentServerLaunch& launch) {
  AgentConnectionPlan plan = plan_for(AgentTool::claude_code, "connect");
  std::vector<std::string> args{"mcp", "add", "--scope", "user", "kelvanto", "--"};
  for (std::string& arg : server_args(launch)) args.push_back(std::move(arg));
  plan.target = "Claude Code command line";
  plan.preview = "claude " + join_args_for_display(args);
  if (claude_has_kelvanto_entry()) {
    plan.action = "noop";
    plan.message = "Kelvanto is already connected in Claude Code.";
  } else {
    plan.action = "create";
    plan.message = "Add Kelvanto to Claude Code.";
    plan.operation = RunProgram{"claude", std::move(args)};
  }
  return plan;
}

AgentConnectionPlan claude_disconnect() {
  AgentConnectionPlan plan = plan_for(AgentTool::claude_code, "disconnect");
  std::vector<std::string> args{"mcp", "remove", "kelvanto"};
  plan.target = "Claude Code command line";
  plan.preview = "claude " + join_args_for_display(args);
  if (claude_has_kelvanto_entry()) {
    plan.action = "remove";
    plan.message = "Remove Kelvanto from Claude Code.";
    plan.operation = RunProgram{"claude", std::move(args)};
  } else {
    plan.action = "noop";
    plan.message = "Nothing to remove \xE2\x80\x94 Claude Code has no Kelvanto entry.";
  }
  return plan;
}

AgentConnectionPlan vscode_connect(const AgentServerLaunch& launch) {
  AgentConnectionPlan plan = plan_for(AgentTool::vscode, "connect");
  nlohmann::ordered_json server;
  server["args"] = {"--vault", display_text(launch.vault), "--settings-path", display_text(launch.settings)};
  server["command"] = launch.command;
  server["name"] = "kelvanto";
  std::string json = server.dump();
  plan.target = "VS Code command line";
  plan.preview = fmt::format("code --add-mcp '{}'", json);
  plan.action = "create";
  plan.message = "Add Kelvanto to VS Code.";
  plan.operation = RunProgram{"code", {"--add-mcp", std::move(json)}};
  return plan;
}

AgentConnectionPlan vscode_disconnect() {
  AgentConnectionPlan plan = plan_for(AgentTool::vscode, "disconnect");
  const auto folder = home();
  plan.target = folder ? display_text(*folder / kVsCodeUserFolder / "mcp.json") : "the VS Code MCP settings";
  plan.action = "conflict";
  plan.blocked = true;
  plan.message = "Remove Kelvanto from VS Code by hand.";
  plan.manual_instructions = fmt::format(
      "VS Code has no command to remove a server, so Kelvanto won't edit its settings file. In VS Code, open "
      "the "
      "Command Palette and run \"MCP: Open User Configuration\", then delete the \"kelvanto\" entry under "
      "\"servers\" and save. (That file is at {}.)",
      plan.target);
  return plan;
}

std::expected<void, std::string> run_plan_program(const RunProgram& run) {
  auto ran = run_agent_program(run.program, run.args);
  if (!ran)
    return std::unexpected(
        fmt::format("couldn't run {}: {}", run.program, base::IoError{ran.error()}.message()));
  if (ran->status.success()) return {};
  const std::string err = base::unicode::to_valid_utf8(ran->err);
  const std::string_view cause = base::unicode::trim(err);
  return std::unexpected(
      fmt::format("{} exited with an error{}{}", run.program, cause.empty() ? "" : ": ", cause));
}

}  // namespace

std::expected<AgentConnectionPlan, std::string> plan_agent_connect(AgentTool tool,
                                                                   const AgentServerLaunch& launch) {
  switch (tool) {
    case AgentTool::claude_code:
      return claude_connect(launch);
    case AgentTool::vscode:
      return vscode_connect(launch);
    case AgentTool::codex:
      break;
  }
  auto path = codex_config_path();
  if (!path) return std::unexpected(path.error());
  return plan_codex_connect(*path, read_codex_file(*path), codex_managed_block(launch));
}

std::expected<AgentConnectionPlan, std::string> plan_agent_disconnect(AgentTool tool,
                                                                      const AgentServerLaunch& launch) {
  switch (tool) {
    case AgentTool::claude_code:
      return claude_disconnect();
    case AgentTool::vscode:
      return vscode_disconnect();
    case AgentTool::codex:
      break;
  }
  auto path = codex_config_path();
  if (!path) return std::unexpected(path.error());
  return plan_codex_disconnect(*path, read_codex_file(*path), codex_managed_block(launch));
}

std::expected<AgentConnectionPlan, std::string> apply_plan(AgentConnectionPlan plan) {
  if (const auto* run = std::get_if<RunProgram>(&plan.operation)) {
    if (auto ran = run_plan_program(*run); !ran) return std::unexpected(ran.error());
    plan.applied = true;
  } else if (const auto* write = std::get_if<WriteFile>(&plan.operation)) {
    if (auto written = safe_rewrite_config_file(write->path, write->content); !written)
      return std::unexpected(written.error());
    plan.applied = true;
  }
  return plan;
}

}  // namespace kelvanto::app::agent_connect
