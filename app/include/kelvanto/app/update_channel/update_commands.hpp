#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// `check_for_update` and `install_update`: the signed self-update.
std::expected<void, std::string> add_update_commands(CommandTable& table);

// At start-up, off the starting thread: removes the staging folders that killed installs left
// beside the installed bundle.
void start_update_staging_sweep(const shell::AppHandle& app);

}  // namespace kelvanto::app
