#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The commands on the notes of the open vault: listing, reading, search, reveal, transcripts,
// deletion, tags and own notes, meeting type, action items, renaming, briefs, to-dos and the
// accountability view.
std::expected<void, std::string> add_note_commands(CommandTable& table);

}  // namespace kelvanto::app
