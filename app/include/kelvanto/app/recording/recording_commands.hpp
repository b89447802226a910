#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// start_capture, stop_capture, capture_status, the microphone test and the device commands.
std::expected<void, std::string> add_recording_commands(CommandTable& table);

}  // namespace kelvanto::app
