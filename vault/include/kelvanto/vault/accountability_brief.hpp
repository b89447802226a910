#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/accountability.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/note.hpp"

namespace kelvanto::vault {

// The notes, in the given order, that started before `now` and have a participant among the
// attendees. None without attendees.
std::vector<AccountabilityNote> related_earlier_notes(std::span<const AccountabilityNote> notes,
                                                      std::span<const std::string> attendees,
                                                      base::UtcInstant now);

// What is still open with these people, the current decisions (about the topic, when its words
// of three bytes or more match), and the last meeting with them. Owners and the last meeting's
// summary are left for `complete_prep_brief`.
PrepBrief build_prep_brief(std::span<const AccountabilityNote> notes, std::span<const std::string> attendees,
                           std::optional<std::string_view> topic, base::UtcInstant now);

// Reads a note by its id (through the index).
using NoteReader = std::function<std::expected<Note, VaultError>(std::string_view note_id)>;

// Matches the open items' owners to contacts and fills the last meeting's summary from its
// header, unless it is blank or placeholder text (starting with "_"). Only the contact lookup
// can fail the brief.
std::expected<void, VaultError> complete_prep_brief(const std::filesystem::path& root, PrepBrief& brief,
                                                    const NoteReader& read_note);

}  // namespace kelvanto::vault
