// meeting_details: one meeting's summary, action items, decisions, topics, participants, chapters
// and the user's own notes.
#include <fmt/format.h>

#include "header_readers.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {

// Finds the meeting's row in the index, reads its note, and merges the two into one reply.
// Failures become a failure outcome with a message.
ToolOutcome meeting_details(ToolContext& context, const Json& arguments) {
  auto id_argument = text_argument(arguments, "meeting_id");
  if (!id_argument) return failure(missing_text_argument("meeting_id"));
  const std::string id = plain_meeting_id(*id_argument);
  // The temporary from lock_index ends with this statement, so it is not held while the note is
  // read below.
  auto row = context.vault->lock_index()->get_note(id);
  if (!row) return failure(vault_failure(row.error()));
  // The outer result reports an index failure, the inner one an id that matches no row.
  if (!*row) return failure(fmt::format("no meeting with id \"{}\"", id));
  auto note = read_row_note(*context.vault, **row);
  if (!note) return failure(vault_failure(note.error()));

  const auto& extra = note->frontmatter.extra;
  // Id, title and start time come from the index row, the rest from the note. A missing summary
  // reads as empty text.
  Json reply{{"meeting_id", (*row)->id},
             {"title", (*row)->title},
             {"started_at", started_at_text((*row)->started_at)},
             {"summary", header_text(*note, "summary").value_or("")},
             {"action_items", action_items_json(vault::find_extra_key(extra, "action_items"))},
             {"decisions", decisions_json(vault::find_extra_key(extra, "decisions"))},
             {"topic_tags", note->frontmatter.tags},
             {"participants", note->frontmatter.participants},
             {"chapters", chapters_json(vault::find_extra_key(extra, "chapters"))}};
  // The key is left out when the note has no manual notes.
  if (auto my_notes = vault::manual_notes_of(note->body)) reply["my_notes"] = std::move(*my_notes);
  return {std::move(reply), {meeting_entity((*row)->id, (*row)->title)}};
}

}  // namespace kelvanto::retrieval::tools
