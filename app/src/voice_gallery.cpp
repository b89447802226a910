/*
 * Opens the SQLite database that holds speakers, their voice embeddings and the consent ledger,
 * and hands back a writing and a query-only connection. The writer goes first because it creates
 * the tables and adds absent columns, which the reader then relies on. Failures are logged rather
 * than returned, so callers must check which connections are present: both, the writer alone, or
 * neither.
 */
#include "kelvanto/app/voice_gallery.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/data_dir.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib";

// NOMUTEX drops SQLite's own lock around a connection, so two threads must not use the same one at
// once; callers have to serialize access. CREATE makes a missing database file but not its folder,
// which must exist beforehand.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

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

// Both fields are pasted into the ALTER TABLE text as they are, so they must stay fixed SQL words
// and not come from input.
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

// Lists the columns the table has now, one result row per column. A failed prepare leaves the
// statement null, so that return has nothing to finalize.
std::expected<std::set<std::string>, SqliteError> embedding_columns(SqliteConnection& db) {
  sqlite3_stmt* statement = nullptr;
  int code =
      sqlite3_prepare_v2(db.handle(), "PRAGMA table_info(speaker_embeddings)", -1, &statement, nullptr);
  if (code != SQLITE_OK) return std::unexpected(SqliteError{code, sqlite3_errmsg(db.handle())});
  std::set<std::string> names;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    // Column 0 of table_info is the position and column 1 the name.
    if (const auto* name = sqlite3_column_text(statement, 1))
      names.emplace(reinterpret_cast<const char*>(name));
  }
  sqlite3_finalize(statement);
  // The loop ends on any code other than a row; a code other than DONE means the list may be
  // incomplete, and upgrading from it could add a column twice.
  if (code != SQLITE_DONE) return std::unexpected(SqliteError{code, sqlite3_errmsg(db.handle())});
  return names;
}

// SQLite has no "ADD COLUMN IF NOT EXISTS" and rejects a duplicate, hence the lookup first. A new
// gallery gets four of the five columns from kSchema, so just model_id is added; rows that already
// exist read NULL in an added column. If one ALTER fails, the columns added before it stay, and
// the next open carries on from there.
std::expected<void, SqliteError> upgrade_columns(SqliteConnection& db) {
  auto present = embedding_columns(db);
  if (!present) return std::unexpected(present.error());
  for (const auto& column : kUpgradeColumns) {
    if (present->contains(std::string(column.name))) continue;
    auto added =
        db.execute(fmt::format("ALTER TABLE speaker_embeddings ADD COLUMN {} {}", column.name, column.type));
    if (!added) return added;
  }
  return {};
}

std::expected<SqliteConnection, SqliteError> open_writer(const std::filesystem::path& path) {
  auto db = SqliteConnection::open(path, kOpenFlags);
  if (!db) return db;
  // Tuning only: the gallery works without any of these.
  (void)db->execute("PRAGMA journal_mode = WAL;");
  (void)db->set_busy_timeout_ms(kBusyTimeoutMs);
  (void)db->execute("PRAGMA secure_delete = ON;");
  // The schema has to run before the upgrade, which alters a table that must already exist.
  if (auto schema = db->execute(kSchema); !schema) return std::unexpected(schema.error());
  if (auto upgraded = upgrade_columns(*db); !upgraded) return std::unexpected(upgraded.error());
  return db;
}

std::expected<SqliteConnection, SqliteError> open_reader(const std::filesystem::path& path) {
  auto db = SqliteConnection::open(path, kOpenFlags);
  if (!db) return db;
  (void)db->set_busy_timeout_ms(kBusyTimeoutMs);
  if (auto query_only = db->execute("PRAGMA query_only = ON;"); !query_only) {
    return std::unexpected(query_only.error());
  }
  return db;
}

}  // namespace

std::filesystem::path voice_gallery_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "voiceid" / "gallery.db";
}

VoiceGalleryConnections open_voice_gallery(const std::filesystem::path& app_data_dir) {
  const auto path = voice_gallery_path(app_data_dir);
  // Voiceprints are personal: the folder is private. A failure shows up as a failed open.
  (void)platform::create_private_dir(path.parent_path());

  VoiceGalleryConnections connections;
  auto writer = open_writer(path);
  if (!writer) {
    base::log::warn(kTarget, "voice-id gallery unavailable: {}", writer.error().message);
    // Without a writer the reader is not tried, since the tables may not exist.
    return connections;
  }
  connections.writer = std::move(*writer);

  auto reader = open_reader(path);
  if (!reader) {
    base::log::warn(kTarget, "voice-id gallery reader unavailable: {}", reader.error().message);
  } else {
    connections.reader = std::move(*reader);
  }
  return connections;
}

}  // namespace kelvanto::app
