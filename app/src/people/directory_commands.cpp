// Folding same-name contacts together, and giving every gallery voice a contact.
#include <set>

#include "../notes/note_access.hpp"
#include "contact_folding.hpp"
#include "contact_sync.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "people_access.hpp"
#include "people_families.hpp"

namespace kelvanto::app::people {
namespace {

CommandReply dedupe_contacts(CommandContext& context) {
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto removed = fold_duplicate_contacts(*scope->state, *scope->vault);
  if (!removed) return notes::failed(removed.error());
  return *removed;
}

// The voices and the change counter are read in one hold of the gallery lock, so the number
// belongs to exactly this list.
struct GallerySnapshot {
  std::vector<voiceid::SpeakerSummary> voices;
  std::uint64_t generation = 0;
};

CommandReply backfill_contacts(CommandContext& context) {
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  AppState& state = *scope->state;
  // Two runs at once would both create a contact for the same voice.
  const std::lock_guard serial(state.backfill_mutex);
  auto snapshot = with_gallery(state, [](voiceid::Gallery& gallery) -> voiceid::Result<GallerySnapshot> {
    auto voices = voiceid::Gallery::list_speakers(gallery.connection());
    if (!voices) return std::unexpected(voices.error());
    return GallerySnapshot{std::move(*voices), gallery.change_counter()};
  });
  if (!snapshot) return std::unexpected(snapshot.error());
  const auto generation = static_cast<std::int64_t>(snapshot->generation);
  // A completed run leaves its gallery counter in the marker. When the counter still matches, the
  // run ends here without reading the contacts, even if a contact file has been deleted since.
  if (state.contact_backfill_marker.load(std::memory_order_relaxed) == generation) return 0;

  auto contacts = vault::list_contacts(*scope->vault);
  if (!contacts) return notes::failed(contacts.error());
  // One listing up front spares a contact lookup for each voice that is already linked.
  std::set<std::int64_t> linked;
  for (const auto& contact : *contacts) {
    if (contact.frontmatter.voice_id) linked.insert(*contact.frontmatter.voice_id);
  }
  std::int64_t count = 0;
  for (const auto& voice : snapshot->voices) {
    if (linked.contains(voice.id)) continue;
    if (auto ensured = ensure_contact_for_voice(state, *scope->vault, voice.id, voice.display_name); !ensured)
      return std::unexpected(ensured.error());
    // Counts voices handled without an error, which includes one whose same-name contact belongs
    // to another voice and was left alone.
    ++count;
  }
  // Stored after the loop, so a run that failed part-way is tried again; voices it already linked
  // are skipped then.
  state.contact_backfill_marker.store(generation, std::memory_order_relaxed);
  return count;
}

}  // namespace

Added add_directory_commands(CommandTable& table) {
  // The list's elements are const, so spec is a copy that can be moved into the table.
  for (auto spec : {CommandSpec{"dedupe_contacts", CommandMode::task, dedupe_contacts},
                    CommandSpec{"backfill_contacts", CommandMode::task, backfill_contacts}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::people
