#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

using PlanOperation = std::variant<std::monostate, WriteFile, RunProgram>;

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

// Arguments joined by spaces; an empty one or one holding white space is put in double quotes.
std::string join_args_for_display(const std::vector<std::string>& args);

}  // namespace kelvanto::app::agent_connect
