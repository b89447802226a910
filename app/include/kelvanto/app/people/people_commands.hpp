#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The contact, voice and participant commands.
std::expected<void, std::string> add_people_commands(CommandTable& table);

}  // namespace kelvanto::app
