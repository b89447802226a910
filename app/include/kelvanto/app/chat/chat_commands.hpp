#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// chat_send, chat_apply_contact_update and chat_undo_contact_update.
std::expected<void, std::string> add_chat_commands(CommandTable& table);

}  // namespace kelvanto::app
