#pragma once

// `NoteSummary`: the one writer of a note as the user interface receives it from the list, read,
// search, import, transcript-save, tag, metadata and rename replies. Shared by the note commands
// and the post-recording pipeline; the keys and their order are those of `vault::note_summary_json`.

#include <nlohmann/json.hpp>

#include "kelvanto/vault/index_rows.hpp"

namespace kelvanto::app {

nlohmann::ordered_json serialize_note_summary(const vault::NoteRow& row);

}  // namespace kelvanto::app
