#pragma once

// What the assistant's tools share: argument reading, the reply shape, entities and vault reads.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/retrieval/tools.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"

namespace kelvanto::retrieval::tools {

// Objects keep their keys in a std::map, so every reply is written in ascending byte order.
using Json = nlohmann::json;

struct ToolOutcome {
  std::expected<Json, std::string> reply;
  std::vector<ChatEntity> entities;
};

inline ToolOutcome failure(std::string message) {
  return {std::unexpected(std::move(message)), {}};
}

// The member as trimmed text: only a string member of a non-empty arguments object counts.
std::optional<std::string> text_argument(const Json& arguments, std::string_view key);
// The member itself, when the arguments are a non-empty object.
const Json* argument(const Json& arguments, std::string_view key);

std::string missing_text_argument(std::string_view key);
std::string vault_failure(const vault::VaultError& error);

// A trimmed meeting id without its "kelvanto:meeting/" prefix.
std::string plain_meeting_id(std::string_view id);

ChatEntity meeting_entity(std::string_view note_id, std::string_view title);
ChatEntity person_entity(std::string_view slug, std::string_view name);

// "+00:00" and the fewest fraction digits that hold the time.
std::string started_at_text(base::UtcInstant instant);

// The note file behind an index row.
std::expected<vault::Note, vault::VaultError> read_row_note(vault::Vault& vault, const vault::NoteRow& row);

// A header member followed through YAML tags, when it is text.
std::optional<std::string> header_text(const vault::Note& note, std::string_view key);

// White-space runs become single blanks; over 160 characters, the first 160 and "…".
std::string summary_snippet(std::string_view summary);

ToolOutcome find_person(ToolContext& context, const Json& arguments);
ToolOutcome contacts_by_role(ToolContext& context, const Json& arguments);
ToolOutcome person_meetings(ToolContext& context, const Json& arguments);
ToolOutcome meetings_in_range(ToolContext& context, const Json& arguments);
ToolOutcome meeting_details(ToolContext& context, const Json& arguments);
ToolOutcome search_notes(ToolContext& context, const Json& arguments);
ToolOutcome read_transcript_excerpt(ToolContext& context, const Json& arguments);
ToolOutcome propose_update_contact(ToolContext& context, const Json& arguments);

}  // namespace kelvanto::retrieval::tools
