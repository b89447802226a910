/*
 * Opening the gallery for writing creates its folder, opens SQLite, applies settings, creates
 * missing tables, adds missing columns and then merges voices of the same name. The order matters,
 * since the column upgrade needs the table to exist. Readers get a separate query-only connection
 * and skip the schema work, so their queries depend on a writer having prepared the database.
 * Failed tuning settings are ignored, while a failed schema, upgrade or merge step fails the open.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "kelvanto/platform/data_dir.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "statement.hpp"

namespace kelvanto::voiceid {
namespace {

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
// connection at the same time. CREATE makes a missing database file but not its folder.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A connection waits up to this long for a lock held by another one before SQLite reports it as
// busy.
constexpr int kBusyTimeoutMs = 5000;

// The script runs on every writing open, so each CREATE uses IF NOT EXISTS. That leaves existing
// tables as they are, which is why a column added to speaker_embeddings later also needs an entry
// in kUpgradeColumns. The foreign_keys setting belongs to the connection and enables the cascade
// that deletes a speaker's embeddings. Consent events and dismissed pairs hold plain ids without a
// reference, so the cascade does not touch them.
constexpr std::string_view kSchema = R"sql(PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS speakers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  display_name TEXT NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS speaker_embeddings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL,
  source_note_id TEXT,
  duration_ms INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  audio_clip BLOB,
  clip_codec TEXT,
  source_start_ms INTEGER,
  source_end_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_emb_speaker ON speaker_embeddings(speaker_id);
CREATE TABLE IF NOT EXISTS dismissed_consolidations (
  speaker_a INTEGER NOT NULL,
  speaker_b INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (speaker_a, speaker_b)
);
CREATE TABLE IF NOT EXISTS attribution_overrides (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id TEXT NOT NULL,
  cluster INTEGER NOT NULL,
  previous_label TEXT NOT NULL,
  previous_attribution TEXT,
  new_label TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attribution_overrides_note ON attribution_overrides(note_id);
CREATE TABLE IF NOT EXISTS consent_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  speaker_id INTEGER NOT NULL,
  display_name TEXT NOT NULL,
  basis TEXT NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0,
  source_note_id TEXT,
  duration_ms INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_consent_events_speaker ON consent_events(speaker_id);
CREATE TABLE IF NOT EXISTS note_centroids (
  note_id TEXT NOT NULL,
  slot TEXT NOT NULL,
  embedding BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (note_id, slot)
);
)sql";

struct AddedColumn {
  std::string_view name;
  std::string_view type;
};

// Columns that galleries written by earlier releases lack; model_id is added to every gallery.
constexpr std::array<AddedColumn, 5> kUpgradeColumns{{
    {"audio_clip", "BLOB"},
    {"clip_codec", "TEXT"},
    {"source_start_ms", "INTEGER"},
    {"source_end_ms", "INTEGER"},
    {"model_id", "TEXT"},
}};

Result<std::set<std::string>> embedding_columns(base::SqliteConnection& db) {
  auto statement = Statement::prepare(db, "PRAGMA table_info(speaker_embeddings)");
  if (!statement) return std::unexpected(VoiceIdError::database(statement.error()));
  std::set<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(VoiceIdError::database(row.error()));
    if (!*row) break;
    // In the result of table_info, column 1 is the column's name.
    names.insert(statement->text(1));
  }
  return names;
}

Result<void> upgrade_columns(base::SqliteConnection& db) {
  auto present = embedding_columns(db);
  if (!present) return std::unexpected(present.error());
  for (const auto& column : kUpgradeColumns) {
    // SQLite refuses to add a column that exists, so the check is what lets the upgrade run on
    // every open. A table just created from the schema lacks only model_id.
    if (present->contains(std::string(column.name))) continue;
    // Identifiers and types cannot be bound as SQL parameters, so they are formatted in; they come
    // only from the constant table above.
    auto added =
        db.execute(fmt::format("ALTER TABLE speaker_embeddings ADD COLUMN {} {}", column.name, column.type));
    if (!added) return std::unexpected(VoiceIdError::database(added.error()));
  }
  return {};
}

Result<base::SqliteConnection> open_connection(const std::filesystem::path& path) {
  auto db = base::SqliteConnection::open(path, kOpenFlags);
  if (!db) return std::unexpected(VoiceIdError::database(db.error()));
  // Extended codes tell apart failures that share a primary code, such as the different kinds of
  // constraint violation.
  sqlite3_extended_result_codes(db->handle(), 1);
  return std::move(*db);
}

}  // namespace

std::filesystem::path Gallery::database_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "voiceid" / "gallery.db";
}

// An atomic cannot be moved, so its value is read and a new one is built from it. Relaxed order is
// enough as long as no other thread uses `other` during the move.
Gallery::Gallery(Gallery&& other) noexcept
    : db_(std::move(other.db_)),
      clock_(other.clock_),
      counter_(other.counter_.load(std::memory_order_relaxed)),
      merged_pairs_(std::move(other.merged_pairs_)) {}

Result<Gallery> Gallery::open(const std::filesystem::path& app_data_dir, base::Clock& clock) {
  const auto path = database_path(app_data_dir);
  // Voiceprints and clips identify people, so the folder is private. A failure surfaces as a
  // failed open.
  (void)platform::create_private_dir(path.parent_path());
  auto db = open_connection(path);
  if (!db) return std::unexpected(db.error());
  // Tuning only: the gallery works without any of these.
  (void)db->execute("PRAGMA journal_mode = WAL;");
  (void)db->set_busy_timeout_ms(kBusyTimeoutMs);
  (void)db->execute("PRAGMA secure_delete = ON;");
  if (auto schema = db->execute(kSchema); !schema)
    return std::unexpected(VoiceIdError::database(schema.error()));
  if (auto upgraded = upgrade_columns(*db); !upgraded) return std::unexpected(upgraded.error());
  Gallery gallery(std::move(*db), clock);
  // The merge is a method of the finished object, so it runs after the connection has been moved
  // in.
  if (auto merged = gallery.merge_same_name_voices(); !merged) return std::unexpected(merged.error());
  return gallery;
}

Result<base::SqliteConnection> Gallery::open_reader(const std::filesystem::path& app_data_dir) {
  auto db = open_connection(database_path(app_data_dir));
  if (!db) return db;
  (void)db->set_busy_timeout_ms(kBusyTimeoutMs);
  // Unlike the tuning settings, this one has to succeed: the connection is opened with write
  // access, and this setting is what makes SQLite refuse changes through it.
  if (auto query_only = db->execute("PRAGMA query_only = ON;"); !query_only) {
    return std::unexpected(VoiceIdError::database(query_only.error()));
  }
  return db;
}

}  // namespace kelvanto::voiceid
