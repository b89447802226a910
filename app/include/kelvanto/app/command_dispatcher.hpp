#pragma once

#include <memory>

#include "kelvanto/app/command_table.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/shell/command.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// Every command the program answers, from the subsystems built into it.
std::expected<std::shared_ptr<const CommandTable>, std::string> build_command_table();

// The shell's command handler: routes a page call by name. Quick commands answer before it
// returns; every other command runs as a task that decodes its own arguments. Unknown names are
// left to the shell ("Command {} not found").
class CommandDispatcher {
 public:
  CommandDispatcher(shell::AppHandle app, std::shared_ptr<const CommandTable> table,
                    std::shared_ptr<TaskRuntime> runtime)
      : app_(std::move(app)), table_(std::move(table)), runtime_(std::move(runtime)) {}

  bool operator()(shell::Call call) const;

 private:
  shell::AppHandle app_;
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<TaskRuntime> runtime_;
};

// Decodes the call's arguments (an empty text counts as no arguments) and runs `spec`'s body.
CommandReply run_command(const shell::AppHandle& app, const CommandSpec& spec, const shell::Call& call);

}  // namespace kelvanto::app
