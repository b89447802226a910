/*
 * Tests how an open vault picks the lock for a note and how it deletes one. A recording can be
 * addressed by its draft file name or by the note id in that file's header, and both keys must
 * lead to the same lock. Deletion starts from the path in the index row and takes away the note
 * file, the folder of the same name beside it and the row. Because that path is only data, the
 * tests also plant rows by hand and check what stays on disk.
 */
#include <gtest/gtest.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::TempFolder;
using testing::write_file;

constexpr const char* kNoteId = "01JNR5K0QG9Z8X7W6V5T4S3R2A";
constexpr const char* kDraftId = "01JNR5K0QG9Z8X7W6V5T4S3R2D";

class VaultNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault is one level below the temporary folder, which leaves room beside it for files
    // that a deletion must not touch.
    auto opened = Vault::open(root(), folder / "data");
    ASSERT_TRUE(opened);
    vault = *opened;
  }

  fs::path root() const { return folder / "vault"; }

  void write_note(const fs::path& path, const std::string& id) {
    Frontmatter header;
    header.id = id;
    header.title = "Weekly sync";
    header.started_at = *base::parse_rfc3339("2025-03-05T14:07:09Z");
    ASSERT_TRUE(write_note_file(path, header, "Body.\n"));
  }

  // The index stays locked until the statement has run, because the temporary lock lives to the
  // end of the full expression.
  void sql(const std::string& statement) { ASSERT_TRUE(execute(vault->lock_index()->db(), statement)); }
  // Returns -1 when the query cannot be prepared or yields no row, so a failure is not mistaken
  // for a count of 0. The lock is declared before the statement and therefore outlives it.
  std::int64_t count(const std::string& query) {
    LockedIndex index = vault->lock_index();
    auto row = Statement::prepare(index->db(), query);
    return row && row->step().value_or(false) ? row->column_int64(0) : -1;
  }
  // A failed lookup and a missing note both come out as false.
  bool indexed(const std::string& id) {
    return vault->lock_index()->get_note(id).value_or(std::nullopt).has_value();
  }

  TempFolder folder;
  std::shared_ptr<Vault> vault;
};

TEST_F(VaultNotes, DraftIdAndPlaceholderNoteIdShareOneLock) {
  // The file is named after the draft id while its header carries the note id. That header is the
  // link between the two keys.
  write_note(draft_path(root(), kDraftId), kNoteId);
  EXPECT_EQ(vault->note_lock(kDraftId), vault->note_lock(kNoteId));
  EXPECT_NE(vault->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2Z"), vault->note_lock(kNoteId));
}

TEST_F(VaultNotes, UnreadableDraftResolvesThroughItsIndexRow) {
  // Without a header the note id can only come from the index row whose path names this file.
  write_file(draft_path(root(), kDraftId), "no header here");
  sql(std::string(
          "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at) VALUES ('") +
      kNoteId + "', '.kelvanto/captures/" + kDraftId + ".md', 't', 's', 'h', 'now')");
  EXPECT_EQ(vault->note_lock(kDraftId), vault->note_lock(kNoteId));

  // With neither header nor row nothing ties the draft to the note, so its key gets a lock of its
  // own.
  write_file(draft_path(root(), "01JNR5K0QG9Z8X7W6V5T4S3R2E"), "no header, no row");
  EXPECT_NE(vault->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2E"), vault->note_lock(kNoteId));
}

// A key that is not a plain name never makes the lock read a file outside the captures folder.
TEST_F(VaultNotes, KeysWithSeparatorsAreNotDraftNames) {
  // Seen from the captures folder, "../elsewhere" would name exactly this file. Its header holds
  // the note id, so reading it would make the two locks equal.
  write_note(kelvanto_dir(root()) / "elsewhere.md", kNoteId);
  EXPECT_NE(vault->note_lock("../elsewhere"), vault->note_lock(kNoteId));
}

TEST_F(VaultNotes, DeleteRemovesSideFolderFileAndRows) {
  // The side folder has the note's path without the .md ending, here 2025/a beside 2025/a.md.
  const fs::path note = meetings_dir(root()) / "2025" / "a.md";
  write_note(note, kNoteId);
  write_file(meetings_dir(root()) / "2025" / "a" / "transcript.json", "{}");
  write_note(meetings_dir(root()) / "b.md", "01JNR5K0QG9Z8X7W6V5T4S3R2B");  // no side folder
  ASSERT_EQ(scan_and_index(*vault), 2u);

  ASSERT_TRUE(vault->delete_note(kNoteId));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(meetings_dir(root()) / "2025" / "a"));
  EXPECT_FALSE(indexed(kNoteId));

  // This note has no side folder, and that must not count as an error.
  ASSERT_TRUE(vault->delete_note("01JNR5K0QG9Z8X7W6V5T4S3R2B"));
  EXPECT_FALSE(fs::exists(meetings_dir(root()) / "b.md"));
  // The full-text rows have to go together with the notes; otherwise a search could still hit a
  // deleted one.
  EXPECT_EQ(count("SELECT count(*) FROM notes_fts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM notes"), 0);
}

TEST_F(VaultNotes, DeleteOfUnknownIdRemovesNothing) {
  write_note(meetings_dir(root()) / "a.md", kNoteId);
  auto deleted = vault->delete_note("01JNR5K0QG9Z8X7W6V5T4S3R2Z");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "note 01JNR5K0QG9Z8X7W6V5T4S3R2Z not found in index");
  EXPECT_TRUE(fs::exists(meetings_dir(root()) / "a.md"));
}

// The index is derived data anyone may have written; its paths must not reach outside the vault
// or take one of the vault's own folders with them.
TEST_F(VaultNotes, DeleteNeverRemovesOutsideTheVaultOrItsOwnFolders) {
  write_file(folder / "outside.md", "keep");
  write_file(folder / "outside" / "file", "keep");
  write_file(meetings_dir(root()) / "other.md", "keep");
  // The first three paths leave the vault: by "..", as an absolute path, which replaces the root
  // when joined to it, and by climbing out through meetings. The other three stay inside, but
  // without .md they name the vault's own folders, so "meetings.md" would take all meetings along
  // as its side folder.
  const std::string crafted[] = {
      "../outside.md", (folder / "outside.md").string(), "meetings/../../outside.md", "meetings.md",
      ".kelvanto.md",  ".kelvanto/captures.md"};
  for (const std::string& rel_path : crafted) {
    sql(std::string(
            "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at) VALUES ('") +
        kNoteId + "', '" + rel_path + "', 't', 's', 'h', 'now')");
    log::Capture capture;
    // Deleting still succeeds: the files are left alone with a warning, and the bad row is
    // removed. That also frees the id for the next round's insert.
    ASSERT_TRUE(vault->delete_note(kNoteId)) << rel_path;
    EXPECT_TRUE(capture.contains(log::Level::warn, "kelvanto_vault::vault", "is outside the vault"))
        << rel_path;
    EXPECT_FALSE(indexed(kNoteId)) << rel_path;
    EXPECT_TRUE(fs::exists(folder / "outside.md") && fs::exists(folder / "outside" / "file")) << rel_path;
    EXPECT_TRUE(fs::is_directory(meetings_dir(root())) && fs::is_directory(captures_dir(root()))) << rel_path;
  }
  EXPECT_TRUE(fs::exists(meetings_dir(root()) / "other.md"));
}

TEST_F(VaultNotes, DeleteRemovesALinkedSideFolderAsALink) {
  write_note(meetings_dir(root()) / "a.md", kNoteId);
  write_file(folder / "target" / "file", "keep");
  // The side folder is a link to a folder outside the vault. Deleting must remove the link without
  // descending into it, or the target's file would be lost.
  fs::create_directory_symlink(folder / "target", meetings_dir(root()) / "a");
  ASSERT_EQ(scan_and_index(*vault), 1u);

  ASSERT_TRUE(vault->delete_note(kNoteId));
  EXPECT_FALSE(fs::exists(fs::symlink_status(meetings_dir(root()) / "a")));
  EXPECT_FALSE(fs::exists(meetings_dir(root()) / "a.md"));
  EXPECT_TRUE(fs::exists(folder / "target" / "file"));
}

}  // namespace
}  // namespace kelvanto::vault
