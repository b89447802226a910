#pragma once

// One registration per family of recording commands; `add_recording_commands` calls them all.

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app::recording {

using Added = std::expected<void, std::string>;

Added add_start_commands(CommandTable& table);
Added add_stop_commands(CommandTable& table);
Added add_mic_test_commands(CommandTable& table);
Added add_device_commands(CommandTable& table);

}  // namespace kelvanto::app::recording
