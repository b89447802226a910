/*
 * Checks the rows that writing, deleting and reading notes leave in the index database. Notes go
 * in through write_and_index, which writes the file and then its rows, and the tests then count
 * rows with plain SQL or read them back through the index. A note spans the notes table, a
 * full-text row tied to it by rowid, and its action items, so the tests check that these change
 * together. Further tests cover locks left by prepared statements, damaged column values and the
 * unpacking of half-precision vectors.
 */
#include "kelvanto/vault/index_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "index_test_support.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/scan.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::note_header;
using testing::TempVault;
using testing::write_and_index;

constexpr const char* kId = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";

// Takes the header by value, so the caller's copy stays as it was, and stores the parsed list
// under the action_items key.
Frontmatter with_items(Frontmatter header, std::string_view items_yaml) {
  auto node = base::yaml::parse(items_yaml);
  EXPECT_TRUE(node);
  set_extra_key(header.extra, base::yaml::Node::string("action_items"), std::move(*node));
  return header;
}

TEST(IndexRows, RewriteKeepsOneRowOneFullTextRowAndTheLatestItems) {
  TempVault temp;
  const fs::path path = temp.meetings() / "a.md";
  write_and_index(temp.vault(), path, with_items(note_header(kId, "First"), "[{text: one}, {text: two}]"),
                  "body one\n");
  // The full-text row is found by this rowid. A rewrite that gave the note a new one would leave
  // the old text row without its note.
  const std::int64_t rowid = temp.count("SELECT rowid FROM notes");
  write_and_index(temp.vault(), path, with_items(note_header(kId, "Second"), "[{id: Z, text: three}]"),
                  "body two\n");

  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(temp.count("SELECT rowid FROM notes"), rowid);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), 1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts WHERE rowid = (SELECT rowid FROM notes) "
                       "AND title = 'Second' AND body = 'body two\n'"),
            1);
  // The first write left two items; only the new one may remain, numbered from 0 again, with an
  // absent topics list stored as an empty JSON array.
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE note_id = '" + std::string(kId) +
                       "' AND item_id = 'Z' AND ord = 0 AND topics_json = '[]'"),
            1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items"), 1);

  // count() takes this lock itself, so the counts come before it.
  LockedIndex index = temp.vault().lock_index();
  auto row = index->get_note(kId);
  // Two checks in one: the query worked, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->title, "Second");
  EXPECT_EQ((*row)->rel_path, "meetings/a.md");
  EXPECT_FALSE((*row)->has_transcript);
  EXPECT_EQ(index->id_for_rel_path("meetings/a.md").value(), std::optional<std::string>(kId));
}

TEST(IndexRows, NewIdAtTheSamePathReplacesTheStaleRow) {
  TempVault temp;
  const fs::path path = temp.meetings() / "a.md";
  write_and_index(temp.vault(), path, with_items(note_header("OLD", "Old"), "[{text: stale}]"),
                  "old words\n");
  // The path is the same but the id is new, so the rows of OLD must go, although nothing asked to
  // delete that id.
  write_and_index(temp.vault(), path, note_header("NEW", "New"), "new words\n");

  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE id = 'NEW'"), 1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), 1);
  // Both the old title and the old body hold this word, so a single leftover text row would match.
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'old'"), 0);
  // The new note brings no items, so any row here would be a stale one of OLD.
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items"), 0);
}

TEST(IndexRows, DeleteRemovesAllRowsAndStrayItems) {
  TempVault temp;
  write_and_index(temp.vault(), temp.meetings() / "a.md", with_items(note_header(kId, "A"), "[{text: one}]"),
                  "x");
  {
    LockedIndex index = temp.vault().lock_index();
    // An item whose note has no row in notes: deleting by id must clear it even though there is no
    // note to find.
    ASSERT_TRUE(execute(index->db(),
                        "INSERT INTO action_items(note_id, ord, item_id, text, status) VALUES ('GHOST', 0, "
                        "'', 't', 'todo')"));
    ASSERT_TRUE(index->delete_note(kId));
    ASSERT_TRUE(index->delete_note("GHOST"));
    // Deleting an unknown id succeeds and changes nothing.
    ASSERT_TRUE(index->delete_note("NEVER-THERE"));
  }
  for (const char* table : {"notes", "notes_fts", "action_items"}) {
    EXPECT_EQ(temp.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

// The writers' statements stay prepared with the connection; a SELECT among them left mid-row would
// hold a read snapshot and keep another connection from truncating the log.
TEST(IndexRows, KeptStatementsHoldNoSnapshotBetweenWrites) {
  TempVault temp;
  const fs::path path = temp.meetings() / "a.md";
  write_and_index(temp.vault(), path, with_items(note_header(kId, "First"), "[{text: one}]"), "one\n");
  // These writes take different paths: a rewrite under the same id, then a new id that pushes out
  // the row at the same path. The delete and the scan further down add two more.
  write_and_index(temp.vault(), path, note_header(kId, "Second"), "two\n");
  write_and_index(temp.vault(), path, note_header("NEW", "Third"), "three\n");
  fs::path index_path;
  {
    LockedIndex index = temp.vault().lock_index();
    index_path = index->path();
    ASSERT_TRUE(index->delete_note("NEW"));
  }
  write_and_index(temp.vault(), path, note_header("NEW", "Third"), "three\n");
  {
    // The scan rewrites a note whose row lost its stamp, reading the row first.
    LockedIndex index = temp.vault().lock_index();
    // Without its stored time the row no longer matches the file, so the scan cannot skip the note
    // and must write exactly one.
    ASSERT_TRUE(execute(index->db(), "UPDATE notes SET file_mtime = NULL"));
  }
  ASSERT_EQ(scan_and_index(temp.vault()).value_or(0), 1u);
  testing::RawDb other(index_path);
  // The first column of the reply is the busy flag. It would be 1 if a statement of the vault's
  // connection, still open here, kept a read snapshot.
  EXPECT_EQ(other.text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
}

TEST(IndexRows, ReadsAreLenientAboutJsonAndTimesButNotAboutRequiredColumns) {
  TempVault temp;
  Frontmatter header = note_header("B", "Later");
  // Later than the start time note_header gives to A; B is expected first, as the list runs from
  // newest to oldest.
  header.started_at = testing::utc("2025-04-01T00:00:00Z");
  header.participants = {"Ann"};
  header.transcript = TranscriptRef::plain("./b/transcript.json");
  write_and_index(temp.vault(), temp.meetings() / "b.md", header, "## Transcript\n\n> [00:00:01] Ann: hi\n");
  write_and_index(temp.vault(), temp.meetings() / "a.md", note_header("A", "Earlier"), "x");

  LockedIndex index = temp.vault().lock_index();
  auto notes = index->list_notes();
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].id, "B");
  EXPECT_TRUE((*notes)[0].has_transcript);
  EXPECT_EQ((*notes)[0].participants, std::vector<std::string>{"Ann"});
  EXPECT_EQ((*notes)[0].speaker_count, 1u);

  // Damages four columns in different ways: no time, no JSON, and two pieces of valid JSON whose
  // values are numbers where text belongs.
  ASSERT_TRUE(execute(index->db(),
                      "UPDATE notes SET started_at = 'not a time', participants_json = 'not json', "
                      "tags_json = '[1]', participants_attribution_json = '{\"a\": 1}' WHERE id = 'A'"));
  const base::UtcInstant before = base::system_clock().now_utc();
  auto lenient = index->get_note("A");
  ASSERT_TRUE(lenient && *lenient);
  // An unreadable start time is read as the current time, so it cannot lie before the instant
  // taken just above.
  EXPECT_GE((*lenient)->started_at, before);
  EXPECT_TRUE((*lenient)->participants.empty());
  EXPECT_TRUE((*lenient)->tags.empty());
  EXPECT_TRUE((*lenient)->participants_attribution.empty());

  // SQLite keeps this text in the column, and the reader refuses it. One such row makes the whole
  // listing fail instead of being left out.
  ASSERT_TRUE(execute(index->db(), "UPDATE notes SET duration_seconds = 'long' WHERE id = 'A'"));
  auto wrong_type = index->list_notes();
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), VaultError::Kind::Sqlite);
}

TEST(IndexRows, ActionItemRowsRead) {
  TempVault temp;
  // The status is normalised on the way in, from "in progress" to "in_progress", and the unquoted
  // date stays text.
  write_and_index(temp.vault(), temp.meetings() / "a.md",
                  with_items(note_header(kId, "A"),
                             "[{id: I1, text: Ship, status: in progress, owner: Ann, due_date: 2025-03-07, "
                             "topics: [launch]}, {text: Plain}]"),
                  "x");
  LockedIndex index = temp.vault().lock_index();
  auto statement = Statement::prepare(index->db(), kListActionItemsSql);
  ASSERT_TRUE(statement);
  auto rows = action_item_rows_from(*statement);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].note_id, kId);
  EXPECT_EQ((*rows)[0].status, "in_progress");
  EXPECT_EQ((*rows)[0].owner, "Ann");
  EXPECT_EQ((*rows)[0].due_date, "2025-03-07");
  EXPECT_EQ((*rows)[0].topics, std::vector<std::string>{"launch"});
  EXPECT_EQ((*rows)[1].ord, 1);
  EXPECT_FALSE((*rows)[1].owner);
}

TEST(IndexRows, HalfPrecisionVectors) {
  // Two bytes make one number, so three bytes are refused with a message, while an empty input
  // below is a valid empty vector.
  EXPECT_EQ(decode_f16_vector(std::vector<std::uint8_t>{1, 2, 3}).error(),
            "embedding BLOB length is not a multiple of 2 (not float16-packed)");
  EXPECT_TRUE(decode_f16_vector({})->empty());
  // The low byte comes first: 0x00, 0x3C is 0x3C00, checked below as 1.0. The others cover
  // infinity, the smallest subnormal, a negative number and NaN.
  const std::vector<std::uint8_t> bytes = {0x00, 0x3C, 0x00, 0x7C, 0x01, 0x00, 0x00, 0xC0, 0x00, 0x7E};
  const std::vector<float> values = *decode_f16_vector(bytes);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], INFINITY);
  EXPECT_EQ(values[2], std::ldexp(1.0f, -24));
  EXPECT_EQ(values[3], -2.0f);
  // NaN is unequal even to itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(values[4]));
}

}  // namespace
}  // namespace kelvanto::vault
