/*
 * Chooses how each agent tool is connected or disconnected, and carries the choice out.
 * plan_agent_connect and plan_agent_disconnect return a plan with a message and, where there is
 * work to do, an operation; apply_plan then runs its programs or writes its file. Claude Code is
 * changed through its command line, and so is VS Code for connect, while Codex gets an edit of its
 * config file. Planning for Claude Code already runs its program, to ask which entry is there.
 */
#include "kelvanto/app/agent_connect/connection_plans.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kelvanto/app/agent_connect/agent_programs.hpp"
#include "kelvanto/app/agent_connect/codex_config.hpp"
#include "kelvanto/app/agent_connect/config_rewrite.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

#ifdef __APPLE__
// Must stay relative: it is joined to the home folder with /, and an absolute right side would
// replace that folder.
constexpr std::string_view kVsCodeUserFolder = "Library/Application Support/Code/User";
#else
constexpr std::string_view kVsCodeUserFolder = ".config/Code/User";
#endif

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

AgentConnectionPlan plan_for(AgentTool tool, std::string op) {
  const AgentToolInfo& info = agent_tool_info(tool);
  AgentConnectionPlan plan;
  plan.tool_id = std::string(info.id);
  plan.tool_name = std::string(info.name);
  plan.op = std::move(op);
  return plan;
}

std::string preview_of(const RunPrograms& runs) {
  std::string text;
  for (const RunProgram& run : runs) {
    // " && " shows the same order and the same stop at the first failure that run_plan_programs
    // follows.
    if (!text.empty()) text += " && ";
    text += run.program + " " + join_args_for_display(run.args);
  }
  return text;
}

// Kelvanto manages Claude Code's user-scope entry only: entries bound to a folder ("local" and
// "project") are the user's. Every call names the scope, but for "get", which takes none; that
// one runs in a fresh folder, where only user-wide entries apply.
const std::vector<std::string> kClaudeRemove{"mcp", "remove", "--scope", "user", "kelvanto"};

// The entry as `claude mcp get kelvanto` shows it ("  Command: …", "  Args: …" lines).
struct ClaudeEntry {
  std::string command;
  // One string as printed, not a list, so claude_connect has to join its own arguments before
  // comparing.
  std::string args;
};

// Returns the rest of the first line that starts with name, trimmed: "  Command: /opt/k" with
// "Command:" gives "/opt/k". A missing line and an empty value both give an empty view. The result
// points into text, which must outlive it.
std::string_view field(std::string_view text, std::string_view name) {
  for (std::string_view rest = text; !rest.empty();) {
    const auto newline = rest.find('\n');
    const std::string_view line = base::unicode::trim(rest.substr(0, newline));
    if (line.starts_with(name)) return base::unicode::trim(line.substr(name.size()));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return {};
}

// None when Claude Code has no user-wide entry, or cannot be run at all (connect then plans a
// create whose apply reports why). A run that hangs is an error: its answer is unknown.
std::expected<std::optional<ClaudeEntry>, std::string> claude_user_entry() {
  auto ran = run_agent_program("claude", {"mcp", "get", "kelvanto"});
  if (!ran) {
    if (ran.error().timed_out) return std::unexpected(ran.error().message);
    return std::nullopt;
  }
  if (!ran->status.success()) return std::nullopt;
  const std::string out = base::unicode::to_valid_utf8(ran->out);
  const std::string_view scope = field(out, "Scope:");
  // An answer with no scope line is taken as the user-wide entry; one that names another scope
  // counts as no entry, so disconnect leaves it alone.
  if (!scope.empty() && !scope.starts_with("User")) return std::nullopt;
  // Copied into strings, because the fields are views into out, which ends with this function.
  return ClaudeEntry{std::string(field(out, "Command:")), std::string(field(out, "Args:"))};
}

std::expected<AgentConnectionPlan, std::string> claude_connect(const AgentServerLaunch& launch) {
  AgentConnectionPlan plan = plan_for(AgentTool::claude_code, "connect");
  const std::vector<std::string> args = server_arguments(launch);
  // "--" ends claude's own options, so the launch arguments after it are passed on to the server
  // and not read by claude.
  std::vector<std::string> add{"mcp", "add", "--scope", "user", "kelvanto", "--", launch.command};
  add.insert(add.end(), args.begin(), args.end());
  plan.target = "Claude Code command line";
  // Has to come before add is moved into the operation below.
  plan.preview = preview_of({{"claude", add}});
  auto entry = claude_user_entry();
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) {
    plan.action = "create";
    plan.message = "Add Kelvanto to Claude Code.";
    plan.operation = RunPrograms{{"claude", std::move(add)}};
    return plan;
  }
  std::string shown_args;
  // Joined by single spaces and without quotes, for comparison with the "Args:" line: "a" and "b
  // c" give "a b c".
  for (const std::string& arg : args) shown_args += (shown_args.empty() ? "" : " ") + arg;
  if ((*entry)->command == launch.command && (*entry)->args == shown_args) {
    plan.action = "noop";
    plan.message = "Kelvanto is already connected in Claude Code.";
    return plan;
  }
  // Another vault, or the server at an older place: Claude Code adds no name twice.
  RunPrograms runs{{"claude", kClaudeRemove}, {"claude", std::move(add)}};
  plan.action = "update";
  plan.message = "Update Kelvanto's entry in Claude Code.";
  // Replaces the earlier preview, which showed the add alone.
  plan.preview = preview_of(runs);
  plan.operation = std::move(runs);
  return plan;
}

std::expected<AgentConnectionPlan, std::string> claude_disconnect() {
  AgentConnectionPlan plan = plan_for(AgentTool::claude_code, "disconnect");
  RunPrograms runs{{"claude", kClaudeRemove}};
  plan.target = "Claude Code command line";
  plan.preview = preview_of(runs);
  auto entry = claude_user_entry();
  if (!entry) return std::unexpected(entry.error());
  // A user-wide entry is removed by its name, whatever command or vault it holds; unlike the Codex
  // path, no launch is compared.
  if (*entry) {
    plan.action = "remove";
    plan.message = "Remove Kelvanto from Claude Code.";
    plan.operation = std::move(runs);
  } else {
    plan.action = "noop";
    plan.message = "Nothing to remove \xE2\x80\x94 Claude Code has no Kelvanto entry.";
  }
  return plan;
}

AgentConnectionPlan vscode_connect(const AgentServerLaunch& launch) {
  AgentConnectionPlan plan = plan_for(AgentTool::vscode, "connect");
  nlohmann::ordered_json server;
  server["args"] = server_arguments(launch);
  server["command"] = launch.command;
  server["name"] = "kelvanto";
  server["type"] = "stdio";
  // dump() without an indent gives one line of JSON, passed as a single argument. The preview
  // shows it quoted for a shell, while the operation holds it raw.
  RunPrograms runs{{"code", {"--add-mcp", server.dump()}}};
  plan.target = "VS Code command line";
  plan.preview = preview_of(runs);
  // VS Code is not asked what it already has, so the action is a create even when the server was
  // added before.
  plan.action = "create";
  plan.message = "Add Kelvanto to VS Code.";
  plan.operation = std::move(runs);
  return plan;
}

AgentConnectionPlan vscode_disconnect() {
  AgentConnectionPlan plan = plan_for(AgentTool::vscode, "disconnect");
  const auto folder = home();
  // Also ends the instructions below, so the fallback for an unset HOME is worded to fit that
  // sentence.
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

std::expected<void, std::string> run_plan_programs(const RunPrograms& runs) {
  for (const RunProgram& run : runs) {
    auto ran = run_agent_program(run.program, run.args);
    if (!ran) return std::unexpected(ran.error().message);
    if (ran->status.success()) continue;
    // err needs a name of its own, since cause is a view into it. With "boom" on the error output
    // the message is "claude exited with an error: boom"; with nothing there, the colon is dropped
    // too.
    const std::string err = base::unicode::to_valid_utf8(ran->err);
    const std::string_view cause = base::unicode::trim(err);
    return std::unexpected(
        fmt::format("{} exited with an error{}{}", run.program, cause.empty() ? "" : ": ", cause));
  }
  return {};
}

}  // namespace

std::expected<AgentConnectionPlan, std::string> plan_agent_connect(AgentTool tool,
                                                                   const AgentServerLaunch& launch) {
  switch (tool) {
    case AgentTool::claude_code:
      return claude_connect(launch);
    case AgentTool::vscode:
      return vscode_connect(launch);
    // Codex leaves the switch for the file-based code below it; the other cases return from
    // inside.
    case AgentTool::codex:
      break;
  }
  auto path = codex_config_path();
  if (!path) return std::unexpected(path.error());
  return plan_codex_connect(*path, read_codex_file(*path), launch);
}

// launch matters for Codex alone, where the entry in the file must match it before it is removed.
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
  return plan_codex_disconnect(*path, read_codex_file(*path), launch);
}

std::expected<AgentConnectionPlan, std::string> apply_plan(AgentConnectionPlan plan) {
  // What happens depends on the operation alone, not on blocked or action. A plan that holds
  // neither kind, such as a Codex conflict, comes back unchanged and without an error.
  if (const auto* runs = std::get_if<RunPrograms>(&plan.operation)) {
    if (auto ran = run_plan_programs(*runs); !ran) return std::unexpected(ran.error());
    plan.applied = true;
  } else if (const auto* write = std::get_if<WriteFile>(&plan.operation)) {
    if (auto written = safe_rewrite_config_file(write->path, write->content); !written)
      return std::unexpected(written.error());
    plan.applied = true;
  }
  return plan;
}

}  // namespace kelvanto::app::agent_connect
