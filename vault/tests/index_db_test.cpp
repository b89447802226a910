/*
 * Opens index databases in temporary folders and checks what VaultIndex::open does to the file: it
 * creates missing folders and tables, adds columns that an older schema lacks, and applies the
 * connection settings. Settings are read through the index's own connection, while stored rows are
 * mostly read through a separate RawDb. The migration tests share one signal, the stamps
 * file_mtime and file_size of a note: NULL means the note must be read again, and kept values mean
 * the open left it alone.
 */
#include "kelvanto/vault/index_db.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_schema.hpp"
#include "previous_schema.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

using testing::RawDb;
using testing::TempFolder;

// Returns entries such as "table notes", with the type in front so that a table can't stand in for
// an index. SQLite's internal objects are left out. A failed step ends the loop like the last row
// does, so an error shows up as missing names.
std::set<std::string> schema_objects(sqlite3* db) {
  std::set<std::string> names;
  auto rows =
      Statement::prepare(db, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (rows && rows->step().value_or(false)) names.insert(std::string(rows->column_text(0)));
  return names;
}

// The question mark equals no expected setting, so a failed query fails the comparison. The
// connection matters: synchronous, foreign_keys and busy_timeout belong to a connection and would
// read differently through another one.
std::string pragma(sqlite3* db, const char* name) {
  auto row = Statement::prepare(db, std::string("PRAGMA ") + name);
  if (!row || !row->step().value_or(false)) return "?";
  return std::string(row->column_text(0));
}

std::set<std::string> columns(RawDb& db, const std::string& table) {
  std::set<std::string> names;
  auto rows = Statement::prepare(db.get(), "PRAGMA table_info(" + table + ")");
  while (rows && rows->step().value_or(false)) names.insert(std::string(rows->column_text(1)));
  return names;
}

TEST(IndexDb, FreshDatabaseInMissingFoldersHasTheWholeSchemaAndSettings) {
  TempFolder folder;
  // Neither a nor b exists yet, and SQLite creates a file but no folders, so the open has to make
  // them first.
  const auto path = folder / "a" / "b" / "index.sqlite";
  auto index = VaultIndex::open(path);
  ASSERT_TRUE(index) << index.error().message();

  const std::set<std::string> expected{"table notes",
                                       "table embeddings",
                                       "table action_items",
                                       "table relational_entities",
                                       "table relational_facts",
                                       "table relational_relations",
                                       "index notes_started_at",
                                       "index embeddings_note_path",
                                       "index action_items_item_id",
                                       "index action_items_status",
                                       "index action_items_owner",
                                       "index relational_entities_kind_label",
                                       "index relational_facts_meeting",
                                       "index relational_relations_source",
                                       "index relational_relations_target",
                                       "table notes_fts"};
  std::set<std::string> found = schema_objects(index->db());
  // Drops the tables FTS5 makes for itself, such as notes_fts_data. The trailing underscore in the
  // prefix keeps notes_fts itself in the set.
  std::erase_if(found, [](const std::string& name) { return name.starts_with("table notes_fts_"); });
  EXPECT_EQ(found, expected);

  EXPECT_EQ(pragma(index->db(), "journal_mode"), "wal");
  // SQLite reports the NORMAL level as 1. The busy timeout below is in milliseconds, so a locked
  // database is retried for up to five seconds.
  EXPECT_EQ(pragma(index->db(), "synchronous"), "1");
  EXPECT_EQ(pragma(index->db(), "foreign_keys"), "1");
  EXPECT_EQ(pragma(index->db(), "busy_timeout"), "5000");

  RawDb raw(path);
  // SQLite stores the declaration as text, so the tokenizer and its option are pinned here word
  // for word.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'notes_fts'"),
            "CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, transcript, tokenize='unicode61 "
            "remove_diacritics "
            "2')");
  EXPECT_TRUE(columns(raw, "notes").contains("participants_attribution_json"));
  EXPECT_TRUE(columns(raw, "embeddings").contains("start_ms"));

  // What opening looks for to tell a complete schema.
  std::set<std::string> named;
  // The two sets must be equal in both directions. A name missing from the list would let an
  // incomplete schema pass as complete, and a name too many would never be found.
  for (const std::string_view name : schema_object_names()) named.insert(std::string(name));
  std::set<std::string> made;
  // Cuts off the type: "index notes_started_at" has its first space after "index", and the rest is
  // the bare name.
  for (const std::string& object : expected) made.insert(object.substr(object.find(' ') + 1));
  EXPECT_EQ(named, made);
}

TEST(IndexDb, ReopeningLeavesSchemaAndChangeStampsAlone) {
  TempFolder folder;
  const auto path = folder / "index.sqlite";
  std::set<std::string> first;
  {
    auto index = VaultIndex::open(path);
    ASSERT_TRUE(index);
    first = schema_objects(index->db());
    // The action item gets a topics list, even if an empty one, because an item without topics
    // makes the next open clear the stamps.
    ASSERT_TRUE(execute(index->db(),
                        "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at, "
                        "file_mtime, file_size) VALUES ('A', 'meetings/a.md', 't', 's', 'h', 'now', 7, 8);"
                        "INSERT INTO action_items(note_id, ord, item_id, text, status, topics_json) "
                        "VALUES ('A', 0, 'I', 'x', 'todo', '[]')"));
  }
  auto again = VaultIndex::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(schema_objects(again->db()), first);
  RawDb raw(path);
  // Joining with || gives NULL if either side is NULL, so one comparison covers both stamps.
  EXPECT_EQ(raw.text("SELECT file_mtime || '/' || file_size FROM notes"), "7/8");
}

// A database as an older version left it: no migrated columns, one note and one action item.
void create_old_schema(const std::filesystem::path& path) {
  // The inserts name no columns, so the values must follow the order of the old table definitions
  // exactly. The stamps 11 and 22 are set so that a later reset can be seen. The connection closes
  // on return, before an index is opened on the file.
  RawDb old(path);
  old.exec(std::string(testing::kPreviousSchemaTables) +
           "INSERT INTO notes VALUES ('A', 'meetings/a.md', 'Budget', '2025-01-01T00:00:00+00:00', NULL, 60, "
           "NULL, NULL, 'h', '2025-01-01 00:00:00', 11, 22);"
           "INSERT INTO action_items VALUES ('A', 0, 'I', 'Send it', 'todo', NULL, 'Ann', NULL, NULL, NULL, "
           "NULL);");
}

TEST(IndexDb, OldSchemaGainsMigratedColumnsAndForcesARescan) {
  TempFolder folder;
  const auto path = folder / "index.sqlite";
  create_old_schema(path);

  auto index = VaultIndex::open(path);
  ASSERT_TRUE(index) << index.error().message();
  RawDb raw(path);
  for (const char* column :
       {"summary_line", "participants_json", "tags_json", "speaker_count", "participants_attribution_json"}) {
    EXPECT_TRUE(columns(raw, "notes").contains(column)) << column;
  }
  EXPECT_TRUE(columns(raw, "embeddings").contains("section"));
  EXPECT_TRUE(columns(raw, "action_items").contains("topics_json"));
  // The old values survive, so the tables were extended in place and not made anew.
  EXPECT_EQ(raw.text("SELECT title || '|' || duration_seconds || '|' || content_hash FROM notes"),
            "Budget|60|h");
  // An added column starts out as NULL. Only reading the note file again can fill it, which is why
  // the stamps checked next have to be cleared.
  EXPECT_EQ(raw.text("SELECT count(*) FROM notes WHERE summary_line IS NULL AND tags_json IS NULL"), "1");
  EXPECT_EQ(raw.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL AND file_size IS NULL"), "1");
  EXPECT_EQ(raw.text("SELECT owner FROM action_items"), "Ann");
}

// The desktop program and agent servers open one index at the same moment, on a new file or on
// one of the previous version: every open succeeds, and the migration runs once.
TEST(IndexDb, ConnectionsOpeningAtOnceCreateOrMigrateTheSchemaOnce) {
  for (const bool previous : {false, true}) {
    // Whether the openers collide depends on timing, so each case is repeated with a new folder
    // and file.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(previous ? "previous" : "new") + " round " + std::to_string(round));
      TempFolder folder;
      const auto path = folder / "index.sqlite";
      if (previous) create_old_schema(path);
      // Sized before the threads start and never resized, so each thread writes to its own element
      // without a lock.
      std::vector<std::string> errors(8);
      std::vector<std::thread> openers;
      for (std::size_t i = 0; i < errors.size(); ++i) {
        // The index i is copied because the loop goes on changing it. The path and the errors are
        // taken by reference, which holds because the threads are joined before either goes out of
        // scope.
        openers.emplace_back([&, i] {
          auto index = VaultIndex::open(path);
          if (!index) errors[i] = index.error().message();
        });
      }
      // All threads must have ended before the errors are read.
      for (auto& opener : openers) opener.join();
      for (const auto& error : errors) EXPECT_EQ(error, "");
      RawDb raw(path);
      EXPECT_TRUE(columns(raw, "action_items").contains("topics_json"));
      if (previous) {
        // The one old note must have lost its stamp, whichever of the eight connections did the
        // migration.
        EXPECT_EQ(raw.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL"), "1");
      }
    }
  }
}

TEST(IndexDb, ActionItemsWithoutTopicsResetStampsAtEveryOpenUntilRewritten) {
  TempFolder folder;
  const auto path = folder / "index.sqlite";
  create_old_schema(path);
  // The returned index is a temporary, so it is closed again at the end of the statement. The same
  // holds for the opens below.
  ASSERT_TRUE(VaultIndex::open(path));

  RawDb raw(path);
  // Stamps the note as a scan would, but leaves the topics of its action item NULL. The next open
  // therefore clears the stamps again.
  raw.exec("UPDATE notes SET file_mtime = 5, file_size = 6");
  ASSERT_TRUE(VaultIndex::open(path));
  EXPECT_EQ(raw.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL"), "1");

  // An empty list counts as written, unlike NULL. With no such item left, the stamps 5 and 6
  // outlive the open.
  raw.exec("UPDATE notes SET file_mtime = 5, file_size = 6; UPDATE action_items SET topics_json = '[]'");
  ASSERT_TRUE(VaultIndex::open(path));
  EXPECT_EQ(raw.text("SELECT file_mtime || '/' || file_size FROM notes"), "5/6");
}

// An index that predates the processing-status column holds no status of any note: all are read
// again, so a failed transcription shows in the list after the upgrade too.
TEST(IndexDb, TheProcessingStatusColumnForcesARescan) {
  TempFolder folder;
  const auto path = folder / "index.sqlite";
  // Creates the current schema first; the block below then takes one column away to imitate an
  // older file. There are no action items, so a reset of the stamps can't come from missing
  // topics.
  ASSERT_TRUE(VaultIndex::open(path));
  {
    RawDb raw(path);
    raw.exec(
        "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at, file_mtime, "
        "file_size) VALUES ('A', 'meetings/a.md', 'A', '2025-01-01T00:00:00+00:00', 'h', 'now', 5, 6);"
        "ALTER TABLE notes DROP COLUMN processing_status");
  }
  ASSERT_TRUE(VaultIndex::open(path));
  RawDb raw(path);
  EXPECT_TRUE(columns(raw, "notes").contains("processing_status"));
  EXPECT_EQ(raw.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL AND file_size IS NULL"), "1");
  // Once there, the column resets nothing.
  raw.exec("UPDATE notes SET file_mtime = 5, file_size = 6");
  ASSERT_TRUE(VaultIndex::open(path));
  EXPECT_EQ(raw.text("SELECT file_mtime || '/' || file_size FROM notes"), "5/6");
}

TEST(IndexDb, ColumnNamesCompareExactly) {
  TempFolder folder;
  auto index = VaultIndex::open(folder / "index.sqlite");
  ASSERT_TRUE(index);
  // The result holds false when the column was already there, which is a success without a change
  // and not an error.
  EXPECT_EQ(index->add_column_if_missing("notes", "summary_line", "TEXT"), false);
  auto added = index->add_column_if_missing("notes", "extra_one", "TEXT");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);

  // The exact comparison doesn't find this spelling, so the column is added. SQLite ignores case
  // in column names and refuses it as a duplicate, and that refusal comes back as the error.
  auto clash = index->add_column_if_missing("notes", "Summary_Line", "TEXT");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), VaultError::Kind::Sqlite);
  EXPECT_EQ(clash.error().message(), "sqlite: duplicate column name: Summary_Line");
}

TEST(IndexDb, ForeignKeysAreEnforced) {
  TempFolder folder;
  auto index = VaultIndex::open(folder / "index.sqlite");
  ASSERT_TRUE(index);
  // The tables are empty, so the row this fact refers to can't exist. The insert goes through the
  // index's own connection because SQLite enforces foreign keys only where they are switched on.
  auto orphan =
      execute(index->db(),
              "INSERT INTO relational_facts VALUES ('f', 'missing', 'r', 'm', 't', NULL, NULL, NULL, "
              "'s', 'c', NULL, 'seg-0', 0)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "sqlite: FOREIGN KEY constraint failed");
}

TEST(IndexDb, NotADatabaseFailsWithSqlite) {
  TempFolder folder;
  // The content matters: SQLite would accept an empty file as a new database. It reads the header
  // only when first needed, so the error arises from a statement run during the open.
  testing::write_file(folder / "index.sqlite", std::string(4096, 'x'));
  auto index = VaultIndex::open(folder / "index.sqlite");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "sqlite: file is not a database");
}

TEST(IndexDb, FolderThatCannotBeCreatedIsIo) {
  TempFolder folder;
  // A plain file stands where a folder is needed, so creating the folder fails before SQLite is
  // involved. The error is therefore of kind Io and not Sqlite.
  testing::write_file(folder / "file", "x");
  auto index = VaultIndex::open(folder / "file" / "index.sqlite");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind(), VaultError::Kind::Io);
}

}  // namespace
}  // namespace kelvanto::vault
