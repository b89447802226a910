/*
 * Feeds the graph and brief code from a vault on disk. The snapshot takes its rows from the index
 * and each note's lists from the cache or, where that is out of date, from the note file. A brief
 * is built from that snapshot and then completed with what must be read from the vault. Errors
 * from the index or the completion step reach the caller, while a note that cannot be read is left
 * out.
 */
#include "kelvanto/vault/accountability_vault.hpp"

#include <chrono>
#include <optional>

#include "kelvanto/vault/accountability_brief.hpp"
#include "kelvanto/vault/accountability_cache.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {

std::expected<std::vector<NoteRow>, VaultError> list_notes(Vault& vault) {
  // The index handle is a temporary that ends with this statement, so note files are not read
  // while it is held.
  return vault.lock_index()->list_notes();
}

std::expected<std::vector<AccountabilityNote>, VaultError> accountability_snapshot(Vault& vault) {
  auto rows = list_notes(vault);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A note whose file still has the stamp its cached lists were taken from is not read again;
  // every other one is read as before and, once its file has settled, cached.
  AccountabilityCache cached = read_accountability_cache(vault.index_path());
  std::vector<AccountabilityCache::iterator> hits;
  hits.reserve(rows->size());
  std::vector<std::optional<NoteFileStamp>> stamps;
  stamps.reserve(rows->size());
  // Unequal sizes rule out the short path at once: with 9 rows and 10 cached entries, one entry
  // belongs to no row and the cache has to be rewritten.
  bool all_hit = rows->size() == cached.size();
  for (const NoteRow& row : *rows) {
    // Taken before the note is read. If the file changes in between, the older stamp is stored and
    // will not match next time, so the note is read again.
    stamps.push_back(note_file_stamp(vault.root() / row.rel_path));
    auto hit = cached.find(row.id);
    // The path is compared too, so a note that has moved is read anew even if its stamp is the
    // same.
    if (!stamps.back() || hit == cached.end() || hit->second.rel_path != row.rel_path ||
        hit->second.stamp != *stamps.back()) {
      hit = cached.end();
      all_hit = false;
    }
    hits.push_back(hit);
  }

  std::vector<AccountabilityNote> notes;
  notes.reserve(rows->size());
  if (all_hit) {
    // Nothing to keep anew: the cached lists move into the snapshot.
    for (std::size_t i = 0; i < rows->size(); ++i) {
      NoteRow& row = (*rows)[i];
      CachedNoteLists& lists = hits[i]->second;
      notes.push_back(AccountabilityNote{std::move(row.id), std::move(row.title), row.started_at,
                                         std::move(row.participants), std::move(lists.action_items),
                                         std::move(lists.decisions)});
    }
    return notes;
  }

  // Files modified after this point are not cached, since another write so soon could leave the
  // stamp unchanged and hide the new content.
  const std::int64_t settled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count() -
                                      kCacheSettleNanos;
  AccountabilityCache kept;
  bool changed = false;  // a note too fresh or unreadable is read each time without a rewrite
  for (std::size_t i = 0; i < rows->size(); ++i) {
    NoteRow& row = (*rows)[i];
    if (hits[i] != cached.end()) {
      CachedNoteLists& lists = hits[i]->second;
      // The lists are copied here because the originals move into kept on the next line. The row
      // id is copied for the same reason.
      notes.push_back(AccountabilityNote{row.id, std::move(row.title), row.started_at,
                                         std::move(row.participants), lists.action_items, lists.decisions});
      kept.emplace(std::move(row.id), std::move(lists));
      continue;
    }
    // The old entry no longer holds and must leave the cache file, even if the note is too fresh
    // or unreadable to get a new one.
    if (cached.contains(row.id)) changed = true;
    auto note = read_note(vault, row.id);
    if (!note) continue;
    AccountabilityNote entry = accountability_note(row.id, std::move(row.title), row.started_at,
                                                   std::move(row.participants), note->frontmatter);
    if (stamps[i] && stamps[i]->mtime_nanos <= settled_before) {
      kept.emplace(std::move(row.id),
                   CachedNoteLists{std::move(row.rel_path), *stamps[i], entry.action_items, entry.decisions});
      changed = true;
    }
    notes.push_back(std::move(entry));
  }
  // The size test catches entries whose notes have left the index, which the loop over the rows
  // never meets.
  if (changed || kept.size() != cached.size()) write_accountability_cache(vault.index_path(), kept);
  return notes;
}

std::expected<void, VaultError> resolve_owner_contacts(const Vault& vault,
                                                       std::span<AccountabilityItem> items) {
  return resolve_owner_contacts(vault.root(), items);
}

std::expected<void, VaultError> complete_prep_brief(Vault& vault, PrepBrief& brief) {
  return complete_prep_brief(vault.root(), brief, [&](std::string_view id) { return read_note(vault, id); });
}

std::expected<PrepBrief, VaultError> prep_brief(Vault& vault, std::span<const std::string> attendees,
                                                std::optional<std::string_view> topic, base::UtcInstant now) {
  auto notes = accountability_snapshot(vault);
  if (!notes) return std::unexpected(std::move(notes.error()));
  PrepBrief brief = build_prep_brief(*notes, attendees, topic, now);
  // Completion can fail after the brief is built; the caller then gets the error and no partial
  // brief.
  if (auto completed = complete_prep_brief(vault, brief); !completed)
    return std::unexpected(completed.error());
  return brief;
}

}  // namespace kelvanto::vault
