/*
 * Replaces outdated voice ids and contact slugs in stored participants after merges.
 * settle_merged_voices turns merged pairs into a SpeakerRelinks, moves contacts where needed, and
 * hands over to relink_speaker_files, which visits the side file of each indexed note and rewrites
 * those that relink_participants changed. Each file is read and written under its own note lock,
 * so a caller already holding one must name it.
 */
#include "speaker_links.hpp"

#include "../people/contact_sync.hpp"
#include "../people/people_access.hpp"
#include "kelvanto/app/pipeline/speakers.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace kelvanto::app::participants {
namespace {

template <class Key>
bool relink(std::optional<Key>& value, const std::map<Key, Key>& map) {
  if (!value) return false;
  bool changed = false;
  // Follows chains (a into b, then b into c), stopping on a loop.
  for (std::size_t hops = 0; hops <= map.size(); ++hops) {
    const auto found = map.find(*value);
    if (found == map.end() || found->second == *value) break;
    value = found->second;
    changed = true;
  }
  return changed;
}

bool relink_value(std::int64_t& value, const std::map<std::int64_t, std::int64_t>& map) {
  std::optional<std::int64_t> wrapped = value;
  const bool changed = relink(wrapped, map);
  value = *wrapped;
  return changed;
}

}  // namespace

// A repeated `gone` id keeps its last survivor. Chained pairs are stored as given and resolved by
// relink.
void SpeakerRelinks::add_merged_pairs(std::span<const std::pair<std::int64_t, std::int64_t>> pairs) {
  for (const auto& [gone, survivor] : pairs) voices[gone] = survivor;
}

bool relink_participants(std::vector<voiceid::Participant>& participants, const SpeakerRelinks& relinks) {
  bool changed = false;
  for (auto& p : participants) {
    // relink stands left of || on purpose: with `changed` first, short-circuiting would skip the
    // remaining fields after the first change.
    changed = relink(p.speaker_id, relinks.voices) || changed;
    changed = relink(p.contact_slug, relinks.slugs) || changed;
    if (p.suggestion) changed = relink_value(p.suggestion->speaker_id, relinks.voices) || changed;
    if (p.calendar_suggestion) {
      for (auto& candidate : p.calendar_suggestion->candidates) {
        changed = relink(candidate.speaker_id, relinks.voices) || changed;
        changed = relink(candidate.contact_slug, relinks.slugs) || changed;
      }
    }
  }
  return changed;
}

void relink_speaker_files(AppState& state, vault::Vault& vault, const SpeakerRelinks& relinks,
                          const std::optional<std::filesystem::path>& held) {
  if (relinks.empty()) return;
  auto rows = vault.lock_index()->list_notes();
  if (!rows) {
    base::log::warn(people::kCommandsLogTarget, "relinking speakers after a merge failed: {}", rows.error().message());
    return;
  }
  for (const auto& row : *rows) {
    const auto path = pipeline::speakers_sidecar_path(vault.root(), row);
    // Locking the held file's mutex again on the same thread could deadlock. Both paths are
    // normalized, so a/./b and a/b count as the same file.
    if (!path || (held && path->lexically_normal() == held->lexically_normal())) continue;
    std::error_code missing;
    // The error_code overload does not throw; a path that cannot be checked is skipped like a
    // missing one.
    if (!std::filesystem::exists(*path, missing)) continue;
    const auto mutex = pipeline::note_lock(state, *path);
    std::lock_guard lock(*mutex);
    auto stored = voiceid::read_speakers_sidecar(*path);
    if (!stored || !*stored) continue;  // a file that does not read is never overwritten
    // Untouched lists are not written back. One failed write is logged and the loop goes on to the
    // next note.
    if (!relink_participants((*stored)->participants, relinks)) continue;
    if (auto written = voiceid::write_speakers_sidecar((*stored)->participants, *path); !written)
      base::log::warn(people::kCommandsLogTarget, "relinking speakers of {} failed: {}", row.id, written.error().message());
  }
}

void settle_merged_voices(AppState& state, vault::Vault& vault, std::span<const std::pair<std::int64_t, std::int64_t>> pairs,
                          const std::optional<std::filesystem::path>& held) {
  if (pairs.empty()) return;
  SpeakerRelinks relinks;
  relinks.add_merged_pairs(pairs);
  for (const auto& [gone, survivor] : pairs) {
    auto survivor_contact = vault::find_contact_by_voice(vault, survivor);
    // Skips the pair when the lookup fails or the survivor already has a contact, so that contact
    // is never displaced. The side files are still relinked for such a pair.
    if (!survivor_contact || *survivor_contact) continue;
    (void)people::edit_voice_contact(state, vault, gone, [&](vault::ContactFrontmatter& header) { header.voice_id = survivor; });
  }
  relink_speaker_files(state, vault, relinks, held);
}

}  // namespace kelvanto::app::participants
