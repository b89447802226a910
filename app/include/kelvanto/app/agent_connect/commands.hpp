#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// Agent tools: detection, the agent-access switch, connect and disconnect, snippets and install
// links, and the activity view.
std::expected<void, std::string> add_agent_connect_commands(CommandTable& table);

}  // namespace kelvanto::app
