/*
 * Runs a clearing callback over a list of note ids and counts the notes it reports as changed.
 */
#include "kelvanto/vault/contacts_calendar_sweep.hpp"

namespace kelvanto::vault {

std::expected<std::size_t, VaultError> clear_calendar_everywhere(
    std::span<const std::string> note_ids, const ClearNoteCalendar& clear_note_calendar) {
  std::size_t changed = 0;
  for (const std::string& id : note_ids) {
    auto cleared = clear_note_calendar(id);
    if (!cleared) {
      // A note that is not found is skipped; another error ends the sweep, with earlier notes
      // already handled.
      if (cleared.error().kind() == VaultError::Kind::NoteNotFound) continue;
      return std::unexpected(std::move(cleared.error()));
    }
    if (*cleared) ++changed;
  }
  return changed;
}

}  // namespace kelvanto::vault
