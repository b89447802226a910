/*
 * Damages the full-text table of a vault index through a raw SQLite connection, then checks that
 * the vault notices and rebuilds the table from the note files. The fixture leaves two indexed
 * notes and no open vault. Damage is found at one of two points: by a probe during Vault::open or,
 * where that probe doesn't reach, before the first search answers. The captured log tells which of
 * them acted, so a capture has to exist before the open it watches.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/index_schema.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::RawDb;
using testing::TempFolder;

// Log targets. The decision to rebuild is logged under the first; the second speaks up when the
// table has to be cut out of the schema, so its silence shows that an ordinary drop was enough.
constexpr std::string_view kVault = "kelvanto_vault::vault";
constexpr std::string_view kIndex = "kelvanto_vault::index";

// A vault with two scanned notes, closed again so the test can damage its index.
class FtsRepair : public ::testing::Test {
 protected:
  // The vault is a local, so its handle is gone before a test body starts. The index path is asked
  // for while it is open, because the vault chooses the place below the data folder.
  void SetUp() override {
    auto vault = Vault::open(root(), folder / "data");
    ASSERT_TRUE(vault);
    index = (*vault)->index_path();
    write_note("01JNR5K0QG9Z8X7W6V5T4S3R2A", "Budget review", "Quarterly budget numbers.\n");
    write_note("01JNR5K0QG9Z8X7W6V5T4S3R2B", "Weekly sync", "Roadmap and hiring.\n");
    ASSERT_EQ(scan_and_index(**vault), 2u);
  }

  fs::path root() const { return folder / "vault"; }

  // The file is named after the id. A second call with the same id would write to the same path.
  void write_note(const std::string& id, const std::string& title, const std::string& body) {
    Frontmatter header;
    header.id = id;
    header.title = title;
    header.started_at = *base::parse_rfc3339("2025-03-05T14:07:09Z");
    ASSERT_TRUE(write_note_file(meetings_dir(root()) / (id + ".md"), header, body));
  }

  // Reopens and checks that the table is healthy, complete and every note re-stamped.
  void expect_rebuilt(const log::Capture& capture) {
    // The capture must have been started by the caller, since the messages checked below come from
    // this open.
    auto vault = Vault::open(root(), folder / "data");
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_TRUE(
        capture.contains(log::Level::info, kVault, "rebuilt FTS index from 2 notes after corruption"));
    EXPECT_FALSE(capture.contains(log::Level::error, kVault));

    RawDb db(index);
    // FTS5 takes commands as inserts into a column named like the table. This one ends in an error
    // if the index and the stored text disagree.
    db.exec("INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')");
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'notes_fts'"),
              notes_fts_create_statement(false));
    // A note with NULL stamps is still waiting to be read again, so zero rows means that both
    // were.
    EXPECT_EQ(db.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL OR file_size IS NULL"), "0");
    // The search term is only the start of "budget", so a hit also shows that prefixes match in
    // the rebuilt table.
    auto found = VaultIndex::search(**vault, "budg", 10);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].title, "Budget review");
  }

  TempFolder folder;
  fs::path index;
};

TEST_F(FtsRepair, CorruptShadowTableIsRebuiltFromTheNotes) {
  // FTS5 keeps the token counts of each row in this table, so without the row they no longer agree
  // with the content. The connection is a temporary and ends with the statement, before the vault
  // opens.
  RawDb(index).exec("DELETE FROM notes_fts_docsize WHERE id = 1");
  log::Capture capture;
  expect_rebuilt(capture);
  EXPECT_TRUE(
      capture.contains(log::Level::warn, kVault,
                       "vault FTS index is corrupt (likely file-sync damage); rebuilding from markdown per "
                       "ADR-0002"));
  EXPECT_FALSE(capture.contains(log::Level::warn, kIndex));
}

// A table whose declaration names an unknown tokenizer cannot even be dropped.
TEST_F(FtsRepair, TableTooDamagedToDropIsCutOutOfTheSchema) {
  // With writable_schema on, SQLite lets the stored declaration be edited as text. Dropping a
  // virtual table first connects to it, and that fails when its tokenizer doesn't exist.
  RawDb(index).exec(
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'unicode61 remove_diacritics "
      "2', "
      "'no_such_tokenizer') WHERE name = 'notes_fts'; PRAGMA writable_schema = OFF");
  log::Capture capture;
  expect_rebuilt(capture);
  // The beginning and the end of one message are checked separately, because the text between them
  // is SQLite's own error.
  EXPECT_TRUE(capture.contains(log::Level::warn, kVault, "FTS integrity probe failed (sqlite: "));
  EXPECT_TRUE(capture.contains(log::Level::warn, kVault, "); attempting rebuild from markdown"));
  EXPECT_TRUE(capture.contains(
      log::Level::warn, kIndex,
      "force_recreate_fts: FTS5 vtable too corrupt to DROP; removing it via writable_schema "
      "surgery and rebuilding from markdown (orphaned shadow-table pages will leak until the "
      "next VACUUM)"));
}

// Each way the shadow tables can be damaged is found at the next open, before a search answers
// from them: the search after the open finds the note in a rebuilt table.
TEST_F(FtsRepair, EveryKindOfShadowDamageIsFoundAtOpen) {
  // The rounds share one vault, so each damage hits the table that the round before had rebuilt.
  // One entry removes a row from notes instead, which leaves the full-text table with a row that
  // has no note.
  for (const char* damage : {
           "DELETE FROM notes_fts_docsize WHERE id = 1",
           "DELETE FROM notes_fts_content WHERE id = 2",
           "DELETE FROM notes_fts_data WHERE id = 1",
           "UPDATE notes_fts_data SET block = x'00ff' WHERE id = 10",
           "UPDATE notes_fts_data SET block = substr(block, 1, 4) WHERE id > 10",
           "UPDATE notes_fts_idx SET pgno = pgno + 100",
           "INSERT INTO notes_fts_docsize(id, sz) VALUES (99, x'010101')",
           "DELETE FROM notes WHERE id = '01JNR5K0QG9Z8X7W6V5T4S3R2B'",
           "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'unicode61 "
           "remove_diacritics 2', 'no_such_tokenizer') WHERE name = 'notes_fts'; PRAGMA writable_schema = "
           "OFF",
       }) {
    SCOPED_TRACE(damage);
    RawDb(index).exec(damage);
    log::Capture capture;
    // This handle closes at the end of the round, so the next damage is again done behind a closed
    // vault.
    auto vault = Vault::open(root(), folder / "data");
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_TRUE(capture.contains(log::Level::info, kVault, "rebuilt FTS index from "));
    auto found = VaultIndex::search(**vault, "budg", 10);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].title, "Budget review");
    RawDb(index).exec("INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')");
  }
}

// Damage inside a leaf page deep in the table, which the probe at open does not read, is found
// before the first search answers: that search already comes from the rebuilt table.
TEST_F(FtsRepair, DamageDeepInTheTableIsFoundBeforeTheFirstSearch) {
  std::string words;
  // Padding to four digits makes text order equal number order, so term2998 sorts almost last. The
  // 3000 words of nine characters, space included, give 27000 characters, enough to spread the
  // terms over several pages.
  for (int i = 0; i < 3000; ++i) words += fmt::format("term{:04d} ", i);
  write_note("01JNR5K0QG9Z8X7W6V5T4S3R2C", "Aardvark notes", words + "\n");
  {
    auto vault = Vault::open(root(), folder / "data");
    ASSERT_TRUE(vault);
    // Only the new note is counted; the two from SetUp are unchanged and skipped.
    ASSERT_EQ(scan_and_index(**vault), 1u);
  }
  RawDb db(index);
  // Makes sure that the table really has several pages, so that the last one lies away from what
  // the probe reads.
  ASSERT_GT(std::stoi(db.text("SELECT count(*) FROM notes_fts_data WHERE id > 10")), 3);
  // The segment's last leaf holds the last terms; its middle is zeroed.
  db.exec(
      "UPDATE notes_fts_data SET block = substr(block, 1, 40) || zeroblob(length(block) - 80) || "
      "substr(block, -40) WHERE id = (SELECT max(id) FROM notes_fts_data)");

  log::Capture capture;
  auto vault = Vault::open(root(), folder / "data");
  ASSERT_TRUE(vault);
  // The open must not have rebuilt anything, or the search below would prove nothing about its own
  // check.
  EXPECT_FALSE(capture.contains(log::Level::info, kVault, "rebuilt FTS index from "));
  // This term lies in the damaged page, so a correct hit can only come from a repaired table.
  auto found = VaultIndex::search(**vault, "term2998", 10);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(capture.contains(log::Level::warn, kVault, "vault FTS index is corrupt"));
  EXPECT_TRUE(capture.contains(log::Level::info, kVault, "rebuilt FTS index from 3 notes after corruption"));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].title, "Aardvark notes");
  db.exec("INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')");
}

// A new index is trusted by the handle that made it, but only until that handle closes it: one
// that ended without closing leaves an index the next open reads whole before a search answers.
TEST_F(FtsRepair, ANewIndexWhoseMakerDidNotCloseItIsCheckedBeforeTheFirstSearch) {
  std::string words;
  for (int i = 0; i < 3000; ++i) words += fmt::format("term{:04d} ", i);
  write_note("01JNR5K0QG9Z8X7W6V5T4S3R2C", "Aardvark notes", words + "\n");
  // A separate data folder gives the same notes a second, entirely new index.
  const fs::path data = folder / "new-data";
  const pid_t child = ::fork();
  // _exit runs no destructors, so the handle is never closed, as in a crash. The child reports
  // through its exit code because a failed assertion there would not reach the parent. It expects
  // 3, as every note is new to this index.
  if (child == 0) {
    auto vault = Vault::open(root(), data);
    ::_exit(vault && scan_and_index(**vault) == 3u ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Takes the part of the old index path below "data" and puts it below "new-data", where the
  // child's vault made its file.
  const fs::path made = data / index.lexically_relative(folder / "data");
  // Keeps the first and last 40 bytes and the total length: a block of 4000 bytes becomes 40 kept,
  // 3920 zeroed and 40 kept.
  RawDb(made).exec(
      "UPDATE notes_fts_data SET block = substr(block, 1, 40) || zeroblob(length(block) - 80) || "
      "substr(block, -40) WHERE id = (SELECT max(id) FROM notes_fts_data)");

  log::Capture capture;
  auto vault = Vault::open(root(), data);
  ASSERT_TRUE(vault);
  auto found = VaultIndex::search(**vault, "term2998", 10);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(capture.contains(log::Level::info, kVault, "rebuilt FTS index from 3 notes after corruption"));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].title, "Aardvark notes");
}

TEST_F(FtsRepair, HealthyTableIsLeftAlone) {
  log::Capture capture;
  auto vault = Vault::open(root(), folder / "data");
  ASSERT_TRUE(vault);
  // An empty log rules out a warning as well as a rebuild.
  EXPECT_TRUE(capture.entries().empty());
  RawDb db(index);
  // The stamps are still set, so the open didn't schedule the notes for another read either.
  EXPECT_EQ(db.text("SELECT count(*) FROM notes WHERE file_mtime IS NULL"), "0");
}

}  // namespace
}  // namespace kelvanto::vault
