#pragma once

// The index tables as the version before the list columns and topics created them, for tests that
// open an index that version left behind.
namespace kelvanto::vault::testing {

inline constexpr char kPreviousSchemaTables[] =
    "CREATE TABLE notes (id TEXT PRIMARY KEY, rel_path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, "
    "started_at TEXT NOT NULL, ended_at TEXT, duration_seconds INTEGER, audio_rel TEXT, transcript_rel TEXT, "
    "content_hash TEXT NOT NULL, last_indexed_at TEXT NOT NULL, file_mtime INTEGER, file_size INTEGER);"
    "CREATE TABLE action_items (note_id TEXT NOT NULL, ord INTEGER NOT NULL, item_id TEXT NOT NULL, "
    "text TEXT NOT NULL, status TEXT NOT NULL, source TEXT, owner TEXT, due TEXT, due_date TEXT, created "
    "TEXT, "
    "source_meeting TEXT, PRIMARY KEY (note_id, ord));"
    "CREATE TABLE embeddings (chunk_id TEXT PRIMARY KEY, note_path TEXT NOT NULL, chunk_ord INTEGER NOT "
    "NULL, "
    "dim INTEGER NOT NULL, vector BLOB NOT NULL, model_id TEXT NOT NULL, created_at TEXT NOT NULL);";

}  // namespace kelvanto::vault::testing
