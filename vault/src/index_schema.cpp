/*
 * Holds the SQL that creates the index database, along with lists for upgrading and inspecting it.
 * The batch uses IF NOT EXISTS throughout, so on an existing database it adds missing tables and
 * indexes but leaves present tables as they are. Columns that such a table may lack are listed
 * separately as migrations. The full-text table has its own statement, and the object names are
 * read back out of the batch's text.
 */
#include "kelvanto/vault/index_schema.hpp"

#include <array>
#include <vector>

namespace kelvanto::vault {

// The `notes` table has a text key, so SQLite also gives each row an implicit integer rowid, and
// full-text rows are tied to that. Some columns that note writes need, such as summary_line, come
// only from column_migrations, so a fresh database needs those too. schema_object_names parses
// this text: keep a single space after EXISTS, and a space or "(" right after each name.
const std::string_view kIndexSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds INTEGER,
  audio_rel TEXT,
  transcript_rel TEXT,
  content_hash TEXT NOT NULL,
  last_indexed_at TEXT NOT NULL,
  file_mtime INTEGER,
  file_size INTEGER
);
CREATE INDEX IF NOT EXISTS notes_started_at ON notes(started_at DESC);
CREATE TABLE IF NOT EXISTS embeddings (
  chunk_id TEXT PRIMARY KEY,
  note_path TEXT NOT NULL,
  chunk_ord INTEGER NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  model_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS embeddings_note_path ON embeddings(note_path);
CREATE TABLE IF NOT EXISTS action_items (
  note_id TEXT NOT NULL,
  ord INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL,
  source TEXT,
  owner TEXT,
  due TEXT,
  due_date TEXT,
  created TEXT,
  source_meeting TEXT,
  topics_json TEXT,
  PRIMARY KEY (note_id, ord)
);
CREATE INDEX IF NOT EXISTS action_items_item_id ON action_items(item_id);
CREATE INDEX IF NOT EXISTS action_items_status ON action_items(status);
CREATE INDEX IF NOT EXISTS action_items_owner ON action_items(owner);
CREATE TABLE IF NOT EXISTS relational_entities (
  entity_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  normalized_label TEXT NOT NULL,
  contact_slug TEXT,
  organization_kind TEXT
);
CREATE INDEX IF NOT EXISTS relational_entities_kind_label ON relational_entities(kind, normalized_label);
CREATE TABLE IF NOT EXISTS relational_facts (
  fact_id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES relational_entities(entity_id),
  source_record_id TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT,
  due_date TEXT,
  polarity TEXT,
  source TEXT NOT NULL,
  confidence TEXT NOT NULL,
  subtype TEXT,
  segment_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS relational_facts_meeting ON relational_facts(meeting_id, start_ms, fact_id);
CREATE TABLE IF NOT EXISTS relational_relations (
  relation_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  source_entity_id TEXT NOT NULL REFERENCES relational_entities(entity_id),
  target_entity_id TEXT NOT NULL REFERENCES relational_entities(entity_id),
  meeting_id TEXT NOT NULL,
  polarity TEXT,
  source TEXT NOT NULL,
  confidence TEXT NOT NULL,
  segment_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS relational_relations_source ON relational_relations(source_entity_id, kind);
CREATE INDEX IF NOT EXISTS relational_relations_target ON relational_relations(target_entity_id, kind);
)sql";

// FTS5 stores these columns as c0, c1 and c2 of notes_fts_content, in this order, so reordering
// them breaks code that uses that table directly. The tokenizer option makes "café" and "cafe"
// match. With `if_not_exists` false, the statement fails if the table is already there.
std::string notes_fts_create_statement(bool if_not_exists) {
  std::string sql = "CREATE VIRTUAL TABLE ";
  if (if_not_exists) sql += "IF NOT EXISTS ";
  sql += "notes_fts USING fts5(title, body, transcript, tokenize='unicode61 remove_diacritics 2')";
  return sql;
}

// Some entries, such as file_mtime and topics_json, are also in the batch, so a new database
// already has them. SQLite refuses to add a column twice, so existing columns have to be checked
// for before an entry is applied.
std::span<const ColumnMigration> column_migrations() {
  // Static, so the returned span stays valid. The array's size must grow with the list.
  static constexpr std::array<ColumnMigration, 12> kMigrations{{
      {"notes", "file_mtime", "INTEGER"},
      {"notes", "file_size", "INTEGER"},
      {"notes", "summary_line", "TEXT"},
      {"notes", "participants_json", "TEXT"},
      {"notes", "tags_json", "TEXT"},
      {"notes", "speaker_count", "INTEGER"},
      {"notes", "participants_attribution_json", "TEXT"},
      {"notes", "processing_status", "TEXT"},
      {"embeddings", "section", "TEXT"},
      {"embeddings", "segment_id", "TEXT"},
      {"embeddings", "start_ms", "INTEGER"},
      {"action_items", "topics_json", "TEXT"},
  }};
  return kMigrations;
}

// Built once, on the first call; the names are views into string literals, so they stay valid.
std::span<const std::string_view> schema_object_names() {
  static const std::vector<std::string_view> names = [] {
    constexpr std::string_view kMarker = "IF NOT EXISTS ";
    // Seeded by hand, because the batch does not create the full-text table.
    std::vector<std::string_view> found{"notes_fts"};
    const std::string_view batch = kIndexSchemaBatch;
    for (auto at = batch.find(kMarker); at != std::string_view::npos; at = batch.find(kMarker, at)) {
      // Moving past the marker both finds the name and lets the next search advance. In "IF NOT
      // EXISTS notes (" the name runs from here to the space, giving "notes".
      at += kMarker.size();
      const auto end = batch.find_first_of(" (", at);
      found.push_back(batch.substr(at, end - at));
    }
    return found;
  }();
  return names;
}

}  // namespace kelvanto::vault
