#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A connect or disconnect plan: what would be done, shown before it is done and again after.
namespace kelvanto::app::agent_connect {

struct WriteFile {
  std::filesystem::path path;
  std::string content;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};

struct RunProgram {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const RunProgram&, const RunProgram&) = default;
};

// Run one after the other; the first that fails ends the apply.
using RunPrograms = std::vector<RunProgram>;

using PlanOperation = std::variant<std::monostate, WriteFile, RunPrograms>;

struct AgentConnectionPlan {
  std::string tool_id;
  std::string tool_name;
  std::string op;      // "connect" or "disconnect"
  std::string action;  // "create", "update", "remove", "noop" or "conflict"
  std::string target;
  std::string preview;
  bool blocked = false;
  std::string message;
  std::optional<std::string> manual_instructions;
  bool applied = false;
  PlanOperation operation;  // never sent to the user interface
  friend bool operator==(const AgentConnectionPlan&, const AgentConnectionPlan&) = default;
};

// The reply object, keys in the plan's order; the operation is left out.
nlohmann::ordered_json plan_to_json(const AgentConnectionPlan& plan);

// One word for a POSIX shell: as it is when made only of letters, digits and "_@%+=:,./-", else
// in single quotes, a quote inside written '\''. Pasted into bash, nothing in it is expanded.
std::string shell_quote(std::string_view text);
// Arguments shell-quoted and joined by spaces: a command line that runs as shown when pasted.
std::string join_args_for_display(const std::vector<std::string>& args);

}  // namespace kelvanto::app::agent_connect
