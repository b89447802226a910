/*
 * Declares the functions that each add one family of commands to a table and return nothing, or
 * the text of what went wrong. They all have the same signature, so a caller can keep them in one
 * list; the voices alias names the same type as the people one, which makes that hold across both
 * namespaces.
 */
#pragma once

// One registration per family of people and voice commands; `add_people_commands` calls them all.

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app::people {

using Added = std::expected<void, std::string>;

Added add_contact_commands(CommandTable& table);
Added add_directory_commands(CommandTable& table);

}  // namespace kelvanto::app::people

namespace kelvanto::app::voices {

using Added = people::Added;

Added add_consolidation_commands(CommandTable& table);
Added add_consent_commands(CommandTable& table);
Added add_sample_commands(CommandTable& table);
Added add_enrollment_commands(CommandTable& table);
Added add_live_correction_commands(CommandTable& table);
Added add_voice_management_commands(CommandTable& table);
Added add_quality_commands(CommandTable& table);
Added add_participant_commands(CommandTable& table);
Added add_confirm_commands(CommandTable& table);
Added add_naming_commands(CommandTable& table);

}  // namespace kelvanto::app::voices
