/*
 * Runs the registration of each note command family on one table and stops at the first error.
 */
#include "kelvanto/app/notes/note_commands.hpp"

#include "note_families.hpp"

namespace kelvanto::app {

std::expected<void, std::string> add_note_commands(CommandTable& table) {
  using notes::Added;
  // The shared signature allows a list of plain function pointers; a new family must be added here
  // too.
  for (Added (*add)(CommandTable&) :
       {notes::add_listing_commands, notes::add_transcript_commands, notes::add_deletion_commands,
        notes::add_tag_commands, notes::add_metadata_commands, notes::add_action_item_commands,
        notes::add_rename_commands, notes::add_brief_commands, notes::add_todo_commands,
        notes::add_import_commands, notes::add_enrichment_view_commands}) {
    if (auto added = add(table); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
