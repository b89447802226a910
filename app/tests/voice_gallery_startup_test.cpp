// The voice-gallery step of start-up, in the real program: the cohort loads once, and the voices
// of an existing gallery that share a name are folded together.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

using nlohmann::json;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Counts matches that do not overlap, since each search resumes after the previous match. `part`
// must not be empty, or the search would stay at the same place forever.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(VoiceGalleryStartup, LoadsTheCohortOnceAndMergesSameNameVoices) {
  TempDir dir;
  // Lies under the directory passed as XDG_DATA_HOME below; the two must agree for the program to
  // find this gallery.
  const auto gallery = dir.path() / "data" / "ing.kelvanto.app" / "voiceid" / "gallery.db";
  // SQLite creates a missing database file but not the directories above it.
  std::filesystem::create_directories(gallery.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(gallery.c_str(), &db), SQLITE_OK);
    // The ids follow insertion order: 'Ana Lee' is 1, the same name with extra spaces is 2, and
    // 'Bo' is 3. Speaker 2 gets two embeddings, speaker 1 gets one and speaker 3 none, so the
    // final counts show where each embedding went.
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "CREATE TABLE speakers (id INTEGER PRIMARY KEY AUTOINCREMENT, display_name TEXT NOT NULL,"
                  " is_self INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                  "CREATE TABLE speaker_embeddings (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                  " speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,"
                  " embedding BLOB NOT NULL, source_note_id TEXT, duration_ms INTEGER NOT NULL,"
                  " created_at TEXT NOT NULL);"
                  "INSERT INTO speakers (display_name, created_at, updated_at) VALUES"
                  " ('Ana Lee', 't', 't'), (' Ana  Lee ', 't', 't'), ('Bo', 't', 't');"
                  "INSERT INTO speaker_embeddings (speaker_id, embedding, duration_ms, created_at)"
                  " VALUES (2, x'0000803f', 1, 't'), (1, x'0000803f', 1, 't'), (2, x'0000803f', 1, 't');",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the program starts, so that this connection cannot hold a lock on the gallery.
    sqlite3_close(db);
  }
  // Data, vault and home all point into the temporary directory, which keeps the run away from the
  // user's own files.
  const ProgramEnvironment environment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                        {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                        {"HOME", (dir.path() / "home").string()},
                                        {"KELVANTO_LOG", "info"}},
                                       std::nullopt};
  Program program(environment);
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
  // Waiting for the exit makes the log complete before lines are counted and ends the program's
  // use of the database before it is reopened.
  EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  const auto log = program.error_output();
  EXPECT_EQ(occurrences(log, "voice-id score calibration: cohort loaded (2000 embeddings)"), 1U) << log;
  EXPECT_EQ(occurrences(log, "failed to parse"), 0U) << log;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(gallery.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db,
                         "SELECT s.id, (SELECT count(*) FROM speaker_embeddings e WHERE e.speaker_id = s.id)"
                         " FROM speakers s ORDER BY s.id",
                         -1, &statement, nullptr),
      SQLITE_OK);
  std::vector<std::pair<int, int>> rows;
  // An error ends this loop just as the last row does; the comparison of rows below then fails.
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.emplace_back(sqlite3_column_int(statement, 0), sqlite3_column_int(statement, 1));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Speaker 2 survives with its own two embeddings plus the one from speaker 1. The lower id does
  // not win here; the voice with more embeddings does. 'Bo' is untouched and keeps its zero.
  EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{2, 3}, {3, 0}}));
}

}  // namespace
}  // namespace kelvanto::app
