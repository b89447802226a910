/*
 * Exercises what opening a gallery does to the disk: creating the folder, schema and connection
 * settings, adding columns to an older database, folding same-name voices, and reporting a folder
 * that cannot be used. Each test works in its own temporary directory and inspects the result with
 * plain SQL on the gallery's connection. Where a test needs an earlier state, it writes that state
 * in an inner scope, so the first connection is closed before the gallery is opened again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "test_support.hpp"

namespace kelvanto::voiceid {
namespace {

using base::SqliteConnection;
using base::TempDir;

// Returns the first column of each row as text, with SQL NULL as the word NULL. A statement that
// does not prepare is reported but does not stop the test: the handle stays null, stepping it
// yields no row, finalizing it does nothing, and the caller compares against an empty list.
std::vector<std::string> column(SqliteConnection& db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> values;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(statement);
  return values;
}

std::vector<std::string> embedding_columns(SqliteConnection& db) {
  // Ordered by position in the table, so the comparison also fixes where added columns land: after
  // the existing ones.
  return column(db, "SELECT name FROM pragma_table_info('speaker_embeddings') ORDER BY cid");
}

TEST(VoiceGallery, FreshGalleryHasEveryTableIndexAndTheUpgradedColumn) {
  TempDir dir;
  auto gallery = Gallery::open(dir.path());
  ASSERT_TRUE(gallery.has_value()) << gallery.error().message();
  ASSERT_TRUE(Gallery::open_reader(dir.path()).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "voiceid" / "gallery.db"));
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "voiceid").c_str(), &info), 0);
  // The mask drops the file-type bits, leaving the permissions: owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  // The gallery's own connection is needed here, because foreign_keys and secure_delete are
  // settings of a connection; a second one opened by the test would show its own values.
  auto& db = gallery->connection();
  EXPECT_EQ(
      column(db,
             "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      (std::vector<std::string>{"attribution_overrides", "consent_events", "dismissed_consolidations",
                                "note_centroids", "speaker_embeddings", "speakers"}));
  EXPECT_EQ(
      column(db,
             "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      (std::vector<std::string>{"idx_attribution_overrides_note", "idx_consent_events_speaker",
                                "idx_emb_speaker"}));
  EXPECT_EQ(embedding_columns(db),
            (std::vector<std::string>{"id", "speaker_id", "embedding", "source_note_id", "duration_ms",
                                      "created_at", "audio_clip", "clip_codec", "source_start_ms",
                                      "source_end_ms", "model_id"}));
  EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(db, "PRAGMA secure_delete"), std::vector<std::string>{"1"});

  // Deleting a voice removes its samples but keeps its consent record.
  ASSERT_TRUE(
      db.execute("INSERT INTO speakers (display_name, created_at, updated_at) VALUES ('Ada', 't', 't');"
                 "INSERT INTO speaker_embeddings (speaker_id, embedding, duration_ms, created_at)"
                 " VALUES (1, x'00', 10, 't');"
                 "INSERT INTO consent_events (speaker_id, display_name, basis, created_at)"
                 " VALUES (1, 'Ada', 'self', 't');"
                 "DELETE FROM speakers;")
          .has_value());
  // The SQL above deletes from speakers alone, so the sample has to be removed by the database
  // itself, which depends on foreign_keys being on.
  EXPECT_EQ(column(db, "SELECT count(*) FROM speaker_embeddings"), std::vector<std::string>{"0"});
  EXPECT_EQ(column(db, "SELECT count(*) FROM consent_events"), std::vector<std::string>{"1"});
}

TEST(VoiceGallery, ReaderCannotWrite) {
  TempDir dir;
  // Creates the database for the reader to open; this writing gallery is a temporary and is gone
  // by the next statement.
  ASSERT_TRUE(Gallery::open(dir.path()).has_value());
  auto reader = Gallery::open_reader(dir.path());
  ASSERT_TRUE(reader.has_value());
  const auto write = reader->execute(
      "INSERT INTO speakers (display_name, created_at, updated_at) VALUES "
      "('x', 't', 't')");
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().message.find("readonly"), std::string::npos) << write.error().message;
}

TEST(VoiceGallery, OlderGalleryGainsTheMissingColumnsWithNulls) {
  TempDir dir;
  const auto path = Gallery::database_path(dir.path());
  // SQLite creates a missing database file but not its parent folder.
  std::filesystem::create_directories(path.parent_path());
  {
    // A speaker_embeddings table with six columns, lacking the five for clips and model id, and
    // holding one row whose values must survive the upgrade.
    auto old = SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(
        old->execute(
               "CREATE TABLE speakers (id INTEGER PRIMARY KEY AUTOINCREMENT, display_name TEXT NOT NULL,"
               " is_self INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
               "CREATE TABLE speaker_embeddings (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,"
               " embedding BLOB NOT NULL, source_note_id TEXT, duration_ms INTEGER NOT NULL,"
               " created_at TEXT NOT NULL);"
               "INSERT INTO speakers (display_name, created_at, updated_at) VALUES ('Ada', 't', 't');"
               "INSERT INTO speaker_embeddings (speaker_id, embedding, duration_ms, created_at)"
               " VALUES (1, x'0102', 1500, 't');")
            .has_value());
  }
  // The first pass adds the columns. The second opens a gallery that already has them and must
  // neither fail nor add them again.
  for (int start = 0; start < 2; ++start) {
    auto gallery = Gallery::open(dir.path());
    ASSERT_TRUE(gallery.has_value());
    EXPECT_EQ(embedding_columns(gallery->connection()),
              (std::vector<std::string>{"id", "speaker_id", "embedding", "source_note_id", "duration_ms",
                                        "created_at", "audio_clip", "clip_codec", "source_start_ms",
                                        "source_end_ms", "model_id"}));
    // quote() turns each NULL into text; joined directly, a single NULL would make the whole
    // expression NULL. The trailing 1500 shows that the old duration was kept.
    EXPECT_EQ(column(gallery->connection(),
                     "SELECT quote(audio_clip) || quote(clip_codec) || quote(source_start_ms) || "
                     "quote(source_end_ms) || quote(model_id) || duration_ms FROM speaker_embeddings"),
              std::vector<std::string>{"NULLNULLNULLNULLNULL1500"});
    // The old rows read back without clips.
    const auto samples = Gallery::list_samples(gallery->connection(), 1);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), 1U);
    EXPECT_FALSE(samples->front().has_clip);
    // The arrow reaches the optional inside the result, so this expects a successful read that
    // found no clip, not an error.
    EXPECT_FALSE(Gallery::sample_clip(gallery->connection(), samples->front().id)->has_value());
  }
}

TEST(VoiceGallery, VoiceFolderThatIsAFileFailsTheOpenAsADatabaseError) {
  TempDir dir;
  write_text(dir.path() / "voiceid", "not a folder");
  const auto gallery = Gallery::open(dir.path());
  ASSERT_FALSE(gallery.has_value());
  EXPECT_EQ(gallery.error().kind, VoiceIdError::Kind::Database);
  EXPECT_TRUE(gallery.error().message().starts_with("gallery db: ")) << gallery.error().message();
}

TEST(VoiceGallery, OpeningMergesSameNameVoicesAndCounts) {
  TempDir dir;
  {
    auto gallery = Gallery::open(dir.path());
    ASSERT_TRUE(gallery.has_value());
    // Raw SQL gets around the name lookup in add_speaker, so duplicates can exist until the next
    // open. They get ids 1, 2 and 3, and only id 2 has a sample.
    ASSERT_TRUE(
        gallery->connection()
            .execute("INSERT INTO speakers (display_name, created_at, updated_at) VALUES"
                     " ('Ada  Lovelace', 't', 't'), ('Ada Lovelace', 't', 't'), ('ada lovelace', 't', 't');"
                     "INSERT INTO speaker_embeddings (speaker_id, embedding, duration_ms, created_at)"
                     " VALUES (2, x'', 1, 't');")
            .has_value());
  }
  auto gallery = Gallery::open(dir.path());
  ASSERT_TRUE(gallery.has_value());
  EXPECT_GE(gallery->change_counter(), 1U);
  // Ids 1 and 2 differ only in spacing and count as one name; id 2 survives because it has the
  // sample, although id 1 is lower. Id 3 differs in case, so it stays a separate voice.
  EXPECT_EQ(column(gallery->connection(), "SELECT id || display_name FROM speakers ORDER BY id"),
            (std::vector<std::string>{"2Ada Lovelace", "3ada lovelace"}));
}

}  // namespace
}  // namespace kelvanto::voiceid
