#pragma once

// The metadata panel's JSON: the reply of `get_note_metadata` built from a note header, and the
// panel's action items read back as the summarizer would write them.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvanto/summarize/normalize.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::app::notes {

// participants, tags, summary, action_items, decisions, then summary_degraded (only when true) and
// calendar_title (only when the calendar mapping has a text title). Never fails on odd values.
nlohmann::ordered_json note_metadata_json(const vault::Frontmatter& header);

// A text (the item's text) or an object whose keys text, owner, due, due_date, source and status
// are texts and done a boolean (null for none, other keys ignored); anything else is an error.
std::expected<summarize::ActionItemRepr, std::string> action_item_repr_from_json(const nlohmann::json& value);

}  // namespace kelvanto::app::notes
