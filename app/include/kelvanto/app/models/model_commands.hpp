#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The download consent, the first-run setup, and the summarizer, diarization, speech and
// semantic-search model commands.
std::expected<void, std::string> add_model_commands(CommandTable& table);

}  // namespace kelvanto::app
