/*
 * Writes and removes the rows that describe one note in the SQLite index: its row in `notes`, its
 * full-text row and its action items. upsert_note and delete_note wrap the work in a transaction
 * of their own, while the `_rows` variants run the same steps without starting one. A write first
 * clears what would collide, then upserts the note, and only then adds the full-text row, which is
 * keyed by the note's rowid. When the caller passes a FullTextWrite list, the text goes to FTS5's
 * content table and the index changes are collected in the list instead of being made here.
 */
#include <string>

#include "kelvanto/base/json.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;

constexpr std::string_view kLogTarget = "kelvanto_vault::index";

// A conflict on `id` updates the row in place, so the note keeps its rowid, to which its full-text
// row is tied. A conflict on `rel_path` is not covered by this clause, so free_rel_path has to run
// first. Because datetime('now') takes the tenth column without a parameter, numbers and columns
// part ways from there on: the eleventh column, file_mtime, takes ?10.
constexpr std::string_view kUpsertNoteSql =
    "INSERT INTO notes(id, rel_path, title, started_at, ended_at, duration_seconds, audio_rel, "
    "transcript_rel, "
    "content_hash, last_indexed_at, file_mtime, file_size, summary_line, participants_json, tags_json, "
    "speaker_count, participants_attribution_json, processing_status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'), ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(id) DO UPDATE SET rel_path = excluded.rel_path, title = excluded.title, "
    "started_at = excluded.started_at, ended_at = excluded.ended_at, "
    "duration_seconds = excluded.duration_seconds, audio_rel = excluded.audio_rel, "
    "transcript_rel = excluded.transcript_rel, content_hash = excluded.content_hash, "
    "last_indexed_at = excluded.last_indexed_at, file_mtime = excluded.file_mtime, "
    "file_size = excluded.file_size, summary_line = excluded.summary_line, "
    "participants_json = excluded.participants_json, tags_json = excluded.tags_json, "
    "speaker_count = excluded.speaker_count, "
    "participants_attribution_json = excluded.participants_attribution_json, "
    "processing_status = excluded.processing_status";

// There is no conflict clause, so two items with the same `ord` in one note fail on the primary
// key (note_id, ord). Rows from an earlier write must be gone before this runs.
constexpr std::string_view kInsertActionItemSql =
    "INSERT INTO action_items(note_id, ord, item_id, text, status, source, owner, due, due_date, created, "
    "source_meeting, topics_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// An empty list becomes an empty JSON array, not NULL, so a reader can tell "none" from a column
// that was never filled.
std::string json_string_array(const std::vector<std::string>& items) {
  json::Value array = json::Value::array();
  for (const std::string& item : items) array.push(json::Value::string(item));
  return json::write_compact(array);
}

// Runs one statement with a single text parameter.
std::expected<void, VaultError> run_with_text(VaultIndex& index, std::string_view sql,
                                              std::string_view text) {
  auto statement = index.cached(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind_text(1, text); !bound) return bound;
  return (*statement)->run();
}

// Has three outcomes: an error, an empty optional when no note has this id, or the rowid. Callers
// have to test both layers, because a missing note is not an error here.
std::expected<std::optional<std::int64_t>, VaultError> rowid_of(VaultIndex& index, std::string_view id) {
  auto select = index.cached("SELECT rowid FROM notes WHERE id = ?1");
  if (!select) return std::unexpected(select.error());
  Statement& s = **select;
  if (auto bound = s.bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(s.column_int64(0));
}

// Without a list, deleting from the FTS5 table makes FTS5 drop its own index entries. With one,
// only the content row is deleted and the old text is handed to the caller, since FTS5 can take
// entries out of its index only when given the text that was indexed.
std::expected<void, VaultError> delete_fts_row(VaultIndex& index, std::int64_t rowid,
                                               std::vector<FullTextWrite>* full_text) {
  if (full_text != nullptr) {
    // The index entries go with the text they were made from.
    auto old = index.cached("SELECT c0, c1, c2 FROM notes_fts_content WHERE id = ?1");
    if (!old) return std::unexpected(old.error());
    Statement& s = **old;
    if (auto bound = s.bind_int64(1, rowid); !bound) return bound;
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    // A missing content row is no error: nothing is queued, and the delete below matches no row.
    if (*row) {
      // The text is copied out because SQLite keeps a column's text only until the statement is
      // stepped again or reset.
      full_text->push_back(FullTextWrite{.rowid = rowid,
                                         .remove = true,
                                         .title = std::string(s.column_text(0)),
                                         .body = std::string(s.column_text(1)),
                                         .transcript = std::string(s.column_text(2))});
    }
    // Ends the read before the same row is deleted, so no cursor stays open on the content table.
    s.reset();
    auto content = index.cached("DELETE FROM notes_fts_content WHERE id = ?1");
    if (!content) return std::unexpected(content.error());
    if (auto bound = (*content)->bind_int64(1, rowid); !bound) return bound;
    return (*content)->run();
  }
  auto fts = index.cached("DELETE FROM notes_fts WHERE rowid = ?1");
  if (!fts) return std::unexpected(fts.error());
  if (auto bound = (*fts)->bind_int64(1, rowid); !bound) return bound;
  return (*fts)->run();
}

// Removes a note's three kinds of rows inside the caller's transaction.
std::expected<void, VaultError> delete_rows(VaultIndex& index, std::string_view id,
                                            std::vector<FullTextWrite>* full_text) {
  // The rowid has to be read before the `notes` row goes, as it is the only link from the note's
  // id to its full-text row.
  auto rowid = rowid_of(index, id);
  if (!rowid) return std::unexpected(rowid.error());
  if (*rowid) {
    if (auto deleted = delete_fts_row(index, **rowid, full_text); !deleted) return deleted;
    if (auto ran = run_with_text(index, "DELETE FROM notes WHERE id = ?1", id); !ran) return ran;
  }
  // Runs even when the note has no row, because action items are keyed by the note's id and not by
  // its rowid. Deleting an unknown id therefore succeeds and still clears leftover items.
  return run_with_text(index, "DELETE FROM action_items WHERE note_id = ?1", id);
}

// A note whose header id changed while its file kept its path would otherwise collide with the
// old row on the unique `rel_path`, and fail every later write and scan.
std::expected<void, VaultError> free_rel_path(VaultIndex& index, const NoteIndexEntry& entry,
                                              std::vector<FullTextWrite>* full_text) {
  // The second condition leaves out the note's own row, so an ordinary rewrite finds nothing and
  // returns early. If the file a.md changes its id from A to B, the row of A is found and removed,
  // and B can then take the path. `rel_path` is unique, so one step is enough.
  auto select = index.cached("SELECT id FROM notes WHERE rel_path = ?1 AND id <> ?2");
  if (!select) return std::unexpected(select.error());
  Statement& s = **select;
  if (auto bound = s.bind_text(1, entry.rel_path); !bound) return bound;
  if (auto bound = s.bind_text(2, entry.id); !bound) return bound;
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  // Copied before the reset, since the id is still needed for the log line and the delete.
  const std::string stale_id(s.column_text(0));
  s.reset();
  base::log::debug(kLogTarget, "note {} now has id {}; dropping the rows of {}", entry.rel_path, entry.id,
                   stale_id);
  return delete_rows(index, stale_id, full_text);
}

std::expected<void, VaultError> write_note_row(VaultIndex& index, const NoteIndexEntry& entry) {
  auto upsert = index.cached(kUpsertNoteSql);
  if (!upsert) return std::unexpected(upsert.error());
  Statement& s = **upsert;
  // Widened to the 64-bit optional that is bound below; a missing count stays empty and does not
  // turn into 0.
  std::optional<std::int64_t> speakers;
  if (entry.speaker_count) speakers = *entry.speaker_count;
  // The braced list makes all the bind calls before the loop starts; the loop only looks for the
  // first one that failed. Positions must match the parameter numbers in kUpsertNoteSql.
  for (auto bound :
       {s.bind_text(1, entry.id), s.bind_text(2, entry.rel_path), s.bind_text(3, entry.title),
        s.bind_text(4, entry.started_at), s.bind_text(5, entry.ended_at),
        s.bind_int64(6, entry.duration_seconds), s.bind_text(7, entry.audio_rel),
        s.bind_text(8, entry.transcript_rel), s.bind_text(9, entry.content_hash),
        s.bind_int64(10, entry.file_mtime), s.bind_int64(11, entry.file_size),
        s.bind_text(12, entry.summary_line), s.bind_text(13, json_string_array(entry.participants)),
        s.bind_text(14, json_string_array(entry.tags)), s.bind_int64(15, speakers),
        s.bind_text(16, entry.attribution_json), s.bind_text(17, entry.processing_status)}) {
    if (!bound) return bound;
  }
  return s.run();
}

std::expected<void, VaultError> write_fts_row(VaultIndex& index, const NoteIndexEntry& entry,
                                              std::vector<FullTextWrite>* full_text) {
  // Looked up by id, because SQLite's last insert rowid is not changed by an upsert that ends as
  // an update.
  auto rowid = rowid_of(index, entry.id);
  if (!rowid) return std::unexpected(rowid.error());
  // Unlike in delete_rows, a missing row is an error here: the note's row must have been written
  // just before.
  if (!*rowid) return std::unexpected(VaultError::sqlite("Query returned no rows"));
  // The row FTS5 would keep of the note goes in its content table here; its index entries are
  // made elsewhere.
  const std::string_view sql =
      full_text != nullptr ? "INSERT INTO notes_fts_content(id, c0, c1, c2) VALUES (?1, ?2, ?3, ?4)"
                           : "INSERT INTO notes_fts(rowid, title, body, transcript) VALUES (?1, ?2, ?3, ?4)";
  // For a note being replaced, the list already holds the removal queued by delete_fts_row under
  // the same rowid. The order has to be kept when the list is applied: old text out, then new text
  // in.
  if (full_text != nullptr) {
    full_text->push_back(FullTextWrite{.rowid = **rowid,
                                       .title = entry.title,
                                       .body = entry.indexed_body,
                                       .transcript = entry.transcript_text});
  }
  auto insert = index.cached(sql);
  if (!insert) return std::unexpected(insert.error());
  Statement& s = **insert;
  // Both statements take rowid, title, body and transcript in the same order, so one set of binds
  // serves either.
  for (auto bound : {s.bind_int64(1, **rowid), s.bind_text(2, entry.title),
                     s.bind_text(3, entry.indexed_body), s.bind_text(4, entry.transcript_text)}) {
    if (!bound) return bound;
  }
  return s.run();
}

// Replaces the whole set instead of matching items one by one. Without the delete, a note that
// went from three items to two would keep the third row, and the inserts would collide on `ord`.
std::expected<void, VaultError> write_action_items(VaultIndex& index, const NoteIndexEntry& entry) {
  if (auto cleared = run_with_text(index, "DELETE FROM action_items WHERE note_id = ?1", entry.id);
      !cleared) {
    return cleared;
  }
  for (const ActionItemRow& item : entry.action_items) {
    auto insert = index.cached(kInsertActionItemSql);
    if (!insert) return std::unexpected(insert.error());
    Statement& s = **insert;
    for (auto bound : {s.bind_text(1, entry.id), s.bind_int64(2, item.ord), s.bind_text(3, item.item_id),
                       s.bind_text(4, item.text), s.bind_text(5, item.status), s.bind_text(6, item.source),
                       s.bind_text(7, item.owner), s.bind_text(8, item.due), s.bind_text(9, item.due_date),
                       s.bind_text(10, item.created), s.bind_text(11, item.source_meeting),
                       s.bind_text(12, json_string_array(item.topics))}) {
      if (!bound) return bound;
    }
    if (auto ran = s.run(); !ran) return ran;
  }
  return {};
}

}  // namespace

// The commit is reached only when every step has succeeded; a failure returns its own error before
// it.
std::expected<void, VaultError> VaultIndex::upsert_note(const NoteIndexEntry& entry) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = upsert_note_rows(entry); !written) return written;
  return transaction->commit();
}

std::expected<void, VaultError> VaultIndex::upsert_note_rows(const NoteIndexEntry& entry,
                                                             std::vector<FullTextWrite>* full_text) {
  // Must come before the upsert, which would otherwise fail on the unique path when another id
  // still holds it.
  if (auto freed = free_rel_path(*this, entry, full_text); !freed) return freed;
  if (auto rowid = rowid_of(*this, entry.id); !rowid) {
    return std::unexpected(rowid.error());
  } else if (*rowid) {
    // The old full-text row goes while its text can still be read, and before write_fts_row
    // inserts under the same rowid. The `notes` row itself stays, so that the upsert can keep its
    // rowid.
    if (auto deleted = delete_fts_row(*this, **rowid, full_text); !deleted) return deleted;
  }
  if (auto written = write_note_row(*this, entry); !written) return written;
  if (auto written = write_fts_row(*this, entry, full_text); !written) return written;
  return write_action_items(*this, entry);
}

std::expected<void, VaultError> VaultIndex::delete_note(std::string_view id) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return std::unexpected(transaction.error());
  // Passing no list leaves the index entries to FTS5, which removes them as part of this
  // transaction.
  if (auto deleted = delete_rows(*this, id, nullptr); !deleted) return deleted;
  return transaction->commit();
}

// Starts and commits nothing, so a caller can group several deletions in one transaction; with a
// list, it must also apply the queued removals to the full-text index.
std::expected<void, VaultError> VaultIndex::delete_note_rows(std::string_view id,
                                                             std::vector<FullTextWrite>* full_text) {
  return delete_rows(*this, id, full_text);
}

std::expected<void, VaultError> index_note(Vault& vault, const std::filesystem::path& path,
                                           const Frontmatter& header, std::string_view body,
                                           std::string_view transcript_text) {
  // The entry is worked out before the index is locked, so other users of the index wait only for
  // the database write.
  const NoteIndexEntry entry = derive_index_entry(vault.root(), path, header, body, transcript_text);
  LockedIndex index = vault.lock_index();
  return index->upsert_note(entry);
}

}  // namespace kelvanto::vault
