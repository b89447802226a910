/*
 * Registers the people and voice command families in the table one after another, through a list
 * of function pointers. It stops at the first failure and returns it; families added before that
 * are not taken out again.
 */
#include "kelvanto/app/people/people_commands.hpp"

#include "people_families.hpp"

namespace kelvanto::app {

std::expected<void, std::string> add_people_commands(CommandTable& table) {
  for (people::Added (*add)(CommandTable&) :
       {people::add_contact_commands, people::add_directory_commands, voices::add_consolidation_commands,
        voices::add_consent_commands, voices::add_sample_commands, voices::add_enrollment_commands, voices::add_live_correction_commands,
        voices::add_voice_management_commands, voices::add_quality_commands, voices::add_participant_commands,
        voices::add_confirm_commands, voices::add_naming_commands}) {
    if (auto added = add(table); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
