#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// Removes a note's `calendar` key under its edit lock; gives whether the note changed.
using ClearNoteCalendar = std::function<std::expected<bool, VaultError>(std::string_view note_id)>;

// Visits the notes in the given order and returns how many changed. A note that left the index
// meanwhile (`NoteNotFound`) is skipped; any other failure ends the sweep.
std::expected<std::size_t, VaultError> clear_calendar_everywhere(
    std::span<const std::string> note_ids, const ClearNoteCalendar& clear_note_calendar);

}  // namespace kelvanto::vault
