/*
 * Declares one function per command family, each putting its commands into the table it is given.
 * They share one signature so that add_note_commands can loop over them; an Added without a value
 * carries the text of the failure.
 */
#pragma once

// One registration per family of note commands; `add_note_commands` calls them all.

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app::notes {

using Added = std::expected<void, std::string>;

Added add_listing_commands(CommandTable& table);
Added add_transcript_commands(CommandTable& table);
Added add_deletion_commands(CommandTable& table);
Added add_tag_commands(CommandTable& table);
Added add_metadata_commands(CommandTable& table);
Added add_action_item_commands(CommandTable& table);
Added add_rename_commands(CommandTable& table);
Added add_brief_commands(CommandTable& table);
Added add_todo_commands(CommandTable& table);
Added add_import_commands(CommandTable& table);
Added add_enrichment_view_commands(CommandTable& table);

}  // namespace kelvanto::app::notes
