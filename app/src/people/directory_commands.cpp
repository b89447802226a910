// Folding same-name contacts together, and giving every gallery voice a contact.
#include <set>

#include "../notes/note_access.hpp"
#include "../participants/speaker_links.hpp"
#include "kelvanto/base/unicode.hpp"
#include "contact_sync.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "people_access.hpp"
#include "people_families.hpp"

namespace kelvanto::app::people {
namespace {

// Which contact each duplicate folds into: same trimmed name, the first created (then the
// smaller slug) survives.
std::map<std::string, std::string> duplicate_survivors(const std::vector<vault::Contact>& contacts) {
  const auto rank = [](const vault::Contact* c) { return std::tie(c->frontmatter.created_at, c->slug); };
  std::map<std::string, const vault::Contact*> first;
  for (const auto& contact : contacts) {
    auto& slot = first[std::string(base::unicode::trim(contact.frontmatter.name))];
    if (!slot || rank(&contact) < rank(slot)) slot = &contact;
  }
  std::map<std::string, std::string> survivors;
  for (const auto& contact : contacts) {
    const auto* survivor = first[std::string(base::unicode::trim(contact.frontmatter.name))];
    if (survivor->slug != contact.slug) survivors[contact.slug] = survivor->slug;
  }
  return survivors;
}

CommandReply dedupe_contacts(CommandContext& context) {
  auto scope = people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  participants::SpeakerRelinks relinks;
  if (auto contacts = vault::list_contacts(*scope->vault)) relinks.slugs = duplicate_survivors(*contacts);
  auto removed = vault::dedupe_contacts(*scope->vault, base::system_clock());
  if (!removed) return notes::failed(removed.error());
  // Participants that named a folded contact name its survivor from now on.
  if (*removed > 0) participants::relink_speaker_files(*scope->state, *scope->vault, relinks);
  return *removed;
}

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
  if (state.contact_backfill_marker.load(std::memory_order_relaxed) == generation) return 0;

  auto contacts = vault::list_contacts(*scope->vault);
  if (!contacts) return notes::failed(contacts.error());
  std::set<std::int64_t> linked;
  for (const auto& contact : *contacts) {
    if (contact.frontmatter.voice_id) linked.insert(*contact.frontmatter.voice_id);
  }
  std::int64_t count = 0;
  for (const auto& voice : snapshot->voices) {
    if (linked.contains(voice.id)) continue;
    if (auto ensured = ensure_contact_for_voice(state, *scope->vault, voice.id, voice.display_name); !ensured)
      return std::unexpected(ensured.error());
    ++count;
  }
  state.contact_backfill_marker.store(generation, std::memory_order_relaxed);
  return count;
}

}  // namespace

Added add_directory_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"dedupe_contacts", CommandMode::task, dedupe_contacts},
                    CommandSpec{"backfill_contacts", CommandMode::task, backfill_contacts}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::people
