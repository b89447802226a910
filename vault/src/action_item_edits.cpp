/*
 * Changes the action items stored in a note's header and keeps the note's rendered section and its
 * index entry in step. Edits run through edit_action_items, which locks the note, reads it, lets a
 * callback change a copy of the list and passes the result to commit_action_items. If the callback
 * returns an error, nothing is written. Setting a status starts from an item id and must first
 * find the note, while removal is given the note and a position.
 */
#include "kelvanto/vault/action_item_edits.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "kelvanto/vault/vault.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// Returns a copy, so a callback that fails halfway leaves the note as it was read.
std::vector<yaml::Node> stored_items(const Note& note) {
  const yaml::Node* list = find_extra_key(note.frontmatter.extra, kActionItemsKey);
  if (list == nullptr || !list->is_sequence()) return {};
  return list->items();
}

std::size_t count_matches(const std::vector<yaml::Node>& items, std::string_view id) {
  std::size_t matches = 0;
  for (const yaml::Node& item : items)
    if (action_item_id_matches(item, id)) ++matches;
  return matches;
}

// An id has to name exactly one item. None and several are reported as different errors, the
// latter with the count.
std::expected<void, VaultError> one_match(std::size_t matches, std::string_view id) {
  if (matches == 0) return std::unexpected(VaultError::action_item_not_found(id));
  if (matches > 1) return std::unexpected(VaultError::duplicate_action_item_id(id, matches));
  return {};
}

// The only note holding the item, found without per-note locks (the edit checks again under one).
std::expected<std::string, VaultError> note_holding(Vault& vault, std::string_view item_id) {
  auto rows = vault.lock_index()->list_notes();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::size_t matches = 0;
  std::string holder;
  // Goes on after the first hit, because a second match in a later note makes the id ambiguous.
  for (const NoteRow& row : *rows) {
    auto note = read_note_file(vault.root() / row.rel_path);
    // One unreadable note ends the search, since without it the id cannot be shown to be unique.
    if (!note) return std::unexpected(std::move(note.error()));
    const std::size_t found = count_matches(stored_items(*note), item_id);
    if (found > 0 && matches == 0) holder = row.id;
    matches += found;
  }
  if (auto single = one_match(matches, item_id); !single) return std::unexpected(std::move(single.error()));
  return holder;
}

// The live view names a recording's draft note by its draft id (its lock is that id's, as the
// live worker's and the finalisation's are); any other id goes through the index.
std::expected<Note, VaultError> read_draft_or_indexed(Vault& vault, std::string_view note_id) {
  // The id becomes part of a file path below, so separators and the dot names are refused there
  // and go to the index instead. The explicit length of 3 is needed because the set includes a
  // NUL, where a plain literal would end.
  const bool plain = !note_id.empty() && note_id != "." && note_id != ".." &&
                     note_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) {
    const std::filesystem::path draft = draft_path(vault.root(), note_id);
    std::error_code error;
    // With the error code overload, a failed check reads as "no draft" and falls through to the
    // index instead of throwing.
    if (std::filesystem::is_regular_file(draft, error)) return read_note_file(draft);
  }
  return read_indexed_note(vault, note_id);
}

}  // namespace

// Ignores ASCII case. Entries that are not mappings, or whose id is missing or not text, match
// nothing.
bool action_item_id_matches(const yaml::Node& item, std::string_view id) {
  if (!item.is_mapping()) return false;
  const yaml::Node* stored = item.find("id");
  const std::optional<std::string_view> text = stored != nullptr ? stored->as_string() : std::nullopt;
  return text && equals_ascii_fold(*text, id);
}

// Takes no lock itself, so the caller must hold the note's lock from reading the note until this
// returns, as edit_action_items does.
std::expected<void, VaultError> commit_action_items(Vault& vault, Note& note, std::vector<yaml::Node> items,
                                                    base::Clock& clock, base::IdSource& ids) {
  Frontmatter& header = note.frontmatter;
  normalize_action_items(items, header.id, clock.now_utc(), ids, OtherEntries::keep);
  // An empty list removes the key altogether, so the header holds no empty sequence.
  if (items.empty()) {
    remove_extra_key(header.extra, text_key(kActionItemsKey));
  } else {
    set_extra_key(header.extra, text_key(kActionItemsKey), yaml::Node::sequence(std::move(items)));
  }
  // Renders from the list just stored in the header, which therefore has to be updated first.
  const std::string body =
      render_action_items_section(note.body, find_extra_key(header.extra, kActionItemsKey));
  // The file goes before the index: if writing fails, the index and note.body still hold the
  // earlier state.
  if (auto written = write_note_file(note.path, header, body); !written) return written;
  note.body = body;
  // A note without a transcript section is indexed with an empty transcript.
  const std::string transcript = split_transcript_section(note.body).value_or("");
  return index_note(vault, note.path, header, note.body, transcript);
}

std::expected<void, VaultError> edit_action_items(Vault& vault, std::string_view note_id,
                                                  const ActionItemsEdit& edit, base::Clock& clock,
                                                  base::IdSource& ids) {
  // Declared before the guard so that it is destroyed after it; the lock object stays alive until
  // it is released.
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  std::lock_guard guard(*lock);
  auto note = read_draft_or_indexed(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  std::vector<yaml::Node> items = stored_items(*note);
  // The lock stays held through the commit, so another edit under the same note id cannot slip in
  // between reading and writing.
  if (auto edited = edit(items); !edited) return edited;
  return commit_action_items(vault, *note, std::move(items), clock, ids);
}

std::expected<void, VaultError> set_action_item_status(Vault& vault, std::string_view item_id,
                                                       std::string_view status, base::Clock& clock,
                                                       base::IdSource& ids) {
  // Checked before the search, so an unknown word fails without reading a single note.
  const std::optional<ActionStatus> word = ActionStatus::from_word(status);
  if (!word) return std::unexpected(VaultError::unknown_action_status(status));
  auto holder = note_holding(vault, item_id);
  if (!holder) return std::unexpected(std::move(holder.error()));

  // The note may have changed since the search: match again under its lock.
  return edit_action_items(
      vault, *holder,
      [&](std::vector<yaml::Node>& items) -> std::expected<void, VaultError> {
        // Counts within this note only. An item removed since the search gives the not-found error
        // instead of a silent success.
        if (auto single = one_match(count_matches(items, item_id), item_id); !single) return single;
        for (yaml::Node& item : items) {
          if (!action_item_id_matches(item, item_id)) continue;
          set_action_item_status_value(item, *word);
          // Marks the item as set by hand, which also makes remove_manual_action_item willing to
          // delete it.
          set_extra_key(item.entries(), text_key("source"), yaml::Node::string("manual"));
        }
        return {};
      },
      clock, ids);
}

// The index counts from 0 over the stored list, including entries that are not mappings.
std::expected<void, VaultError> remove_manual_action_item(Vault& vault, std::string_view note_id,
                                                          std::size_t index, base::Clock& clock,
                                                          base::IdSource& ids) {
  return edit_action_items(
      vault, note_id,
      [&](std::vector<yaml::Node>& items) -> std::expected<void, VaultError> {
        // With 3 items the last valid index is 2; 3 is refused and the note stays unwritten.
        if (index >= items.size())
          return std::unexpected(VaultError::action_item_index_out_of_range(index, note_id, items.size()));
        const yaml::Node& item = items[index];
        const yaml::Node* source = item.is_mapping() ? item.find("source") : nullptr;
        // Any other item stays in place and the call still succeeds, with the list committed as
        // usual.
        if (source != nullptr && source->as_string() == "manual")
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
        return {};
      },
      clock, ids);
}

}  // namespace kelvanto::vault
