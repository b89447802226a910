/*
 * Checks renaming a note in a real vault, where the file, its side folder, the references in its
 * header and its index row must all change together. Each test writes a note, has it scanned into
 * the index and renames it by id. Further tests make the write fail, kill a child process at each
 * step and run two renames at once. After a kill, the interrupted rename is completed first and
 * the vault scanned next, and only then are the files checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "files_test_support.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/rename_recovery.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr const char* kStart = "2025-03-05T14:07:09Z";
// This is kStart cut to the minute in UTC. The expected file names are built from it, so the two
// must change together.
constexpr const char* kStamp = "2025-03-05T1407";

class NoteRename : public ::testing::Test {
 protected:
  // The zone is fixed because one test expects a default title with the clock time 2:07 PM, which
  // is 14:07 in UTC. A fatal failure here makes GoogleTest skip the test body, so the tests can
  // use the vault without checking it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    auto opened = Vault::open(root(), folder.path() / "data");
    ASSERT_TRUE(opened);
    vault = *opened;
  }

  fs::path root() const { return folder.path() / "vault"; }
  fs::path month() const { return root() / "meetings" / "2025" / "03"; }

  // A note with its side folder (audio and transcript) and both references, then indexed.
  void add_note(const std::string& id, const std::string& stem, const std::string& audio_ref = "") {
    Frontmatter header;
    header.id = id;
    header.title = "Weekly";
    header.started_at = testing::utc(kStart);
    header.audio = audio_ref.empty() ? "./" + stem + "/audio.flac" : audio_ref;
    header.transcript =
        TranscriptRef{TranscriptRef::Structured{"./" + stem + "/transcript.json", "small", "en"}};
    // Only the audio file is created. The transcript is just named in the header, and its
    // reference is still moved along by a rename.
    write_file(month() / stem / "audio.flac", "flac");
    ASSERT_TRUE(write_note_file(month() / (stem + ".md"), header, "\n## My notes\n\nMine.\n"));
    ASSERT_TRUE(scan_and_index(*vault));
  }

  Note read(const std::string& stem) { return *read_note_file(month() / (stem + ".md")); }

  // Members are destroyed in reverse order, so the vault is released before its folder.
  TempFolder folder;
  std::shared_ptr<Vault> vault;
};

TEST_F(NoteRename, MovesFileSideFolderAndReferences) {
  add_note("01A", std::string(kStamp) + "-weekly");
  const auto row = vault->rename_note("01A", "  Budget review ");
  ASSERT_TRUE(row) << row.error().message();
  const std::string stem = std::string(kStamp) + "-budget-review";
  EXPECT_EQ(row->rel_path, "meetings/2025/03/" + stem + ".md");
  EXPECT_EQ(row->title, "Budget review");
  EXPECT_FALSE(fs::exists(month() / (std::string(kStamp) + "-weekly.md")));
  EXPECT_FALSE(fs::exists(month() / (std::string(kStamp) + "-weekly")));
  EXPECT_EQ(read_file(month() / stem / "audio.flac"), "flac");
  const Note note = read(stem);
  EXPECT_EQ(note.frontmatter.audio, "./" + stem + "/audio.flac");
  EXPECT_EQ(note.frontmatter.transcript,
            (TranscriptRef{TranscriptRef::Structured{"./" + stem + "/transcript.json", "small", "en"}}));
  EXPECT_EQ(note.body, "\n## My notes\n\nMine.\n");
  EXPECT_EQ(row->audio_rel, "./" + stem + "/audio.flac");
}

TEST_F(NoteRename, SameStemRewritesInPlace) {
  const std::string stem = std::string(kStamp) + "-weekly";
  add_note("01A", stem);
  // "WEEKLY!" has the slug "weekly" again, so the stem is the note's own. It is kept although the
  // file exists, and no "-2" is added.
  const auto row = vault->rename_note("01A", "WEEKLY!");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rel_path, "meetings/2025/03/" + stem + ".md");
  EXPECT_EQ(read(stem).frontmatter.title, "WEEKLY!");
  EXPECT_TRUE(fs::exists(month() / stem / "audio.flac"));
}

TEST_F(NoteRename, TakenNamesGetACounterAndBlankTitlesTheDefault) {
  add_note("01A", std::string(kStamp) + "-weekly");
  write_file(month() / (std::string(kStamp) + "-recording.md"), "someone else's file");
  fs::create_directories(month() / (std::string(kStamp) + "-recording-2"));
  // The blank title leads to the slug "recording". The plain name is taken by a file and "-2" by a
  // folder, so the note becomes "-recording-3".
  const auto row = vault->rename_note("01A", "   ");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rel_path, "meetings/2025/03/" + std::string(kStamp) + "-recording-3.md");
  EXPECT_EQ(row->title, "Recording \u00b7 Mar 5, 2025 at 2:07 PM");
  EXPECT_EQ(read_file(month() / (std::string(kStamp) + "-recording.md")), "someone else's file");
}

// References into the side folder follow it, whichever separator they were written with; any
// other reference names a file that did not move and stays as written.
TEST_F(NoteRename, OnlyReferencesIntoTheSideFolderAreRepointed) {
  const std::string stem = std::string(kStamp) + "-weekly";
  const std::string next = std::string(kStamp) + "-next";
  struct Case {
    std::string reference;
    std::string expected;
  };
  // The first two lead into the side folder, with or without the leading dot, and come out with
  // "./" and slashes. The second names a file that was not created, so the path text decides and
  // not the disk. The backslashes of the third stay because its path lies elsewhere.
  const Case cases[] = {
      {".\\" + stem + "\\audio.flac", "./" + next + "/audio.flac"},
      {stem + "/sub/audio.flac", "./" + next + "/sub/audio.flac"},
      {"old\\place\\audio.flac", "old\\place\\audio.flac"},
      {"./t.json", "./t.json"},
      {"../elsewhere/audio.flac", "../elsewhere/audio.flac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    add_note("01A", stem, c.reference);
    const auto row = vault->rename_note("01A", "Next");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(read(next).frontmatter.audio, c.expected);
    // Going back to the old name frees "-next" for the following case. Otherwise add_note would
    // create a second file with the same id.
    ASSERT_TRUE(vault->rename_note("01A", "Weekly"));
  }
}

TEST_F(NoteRename, UnknownNoteChangesNothing) {
  add_note("01A", std::string(kStamp) + "-weekly");
  EXPECT_EQ(vault->rename_note("01Z", "Next").error().message(), "note 01Z not found in index");
  EXPECT_TRUE(fs::exists(month() / (std::string(kStamp) + "-weekly.md")));
}

// The note cannot be written at its new name: the side folder goes back, so the old file's
// references still hold.
TEST_F(NoteRename, FailedWriteMovesTheSideFolderBack) {
  const std::string stem = std::string(kStamp) + "-weekly";
  add_note("01A", stem);
  // The file inside turns the temporary name of the new note into a folder, so opening it for
  // writing fails after the side folder has already moved.
  write_file(month() / ("." + std::string(kStamp) + "-next.md.tmp") / "blocker", "x");
  const auto row = vault->rename_note("01A", "Next");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().message().starts_with("io: ")) << row.error().message();
  EXPECT_EQ(read_file(month() / stem / "audio.flac"), "flac");
  EXPECT_FALSE(fs::exists(month() / (std::string(kStamp) + "-next")));
  EXPECT_EQ(read(stem).frontmatter.title, "Weekly");
}

// A kill -9 after each step of a rename: once the start-up completion and scan have run, one note
// file carries the id under the new name, its references hold, and renaming it again moves
// everything along: no orphan folder, journal or temporary file stays behind.
TEST_F(NoteRename, AKillAtAnyStepIsFinishedAtTheNextStart) {
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE(step);
    TempFolder each;
    const fs::path vault_root = each.path() / "vault";
    const fs::path month_folder = vault_root / "meetings" / "2025" / "03";
    const std::string stem = std::string(kStamp) + "-weekly";
    {
      // The inner block closes this vault before the fork, so the child does not inherit an open
      // one on the same folder.
      auto opened = Vault::open(vault_root, each.path() / "data");
      ASSERT_TRUE(opened);
      Frontmatter header;
      header.id = "01A";
      header.title = "Weekly";
      header.started_at = testing::utc(kStart);
      header.audio = "./" + stem + "/audio.flac";
      // This is the plain string form of the reference, and it points beside the note. The file
      // t.json must therefore keep its place through both renames.
      header.transcript = TranscriptRef{std::string("./t.json")};
      write_file(month_folder / stem / "audio.flac", "flac");
      write_file(month_folder / "t.json", "{}");
      ASSERT_TRUE(write_note_file(month_folder / (stem + ".md"), header, "\n## My notes\n\nMine.\n"));
      ASSERT_TRUE(scan_and_index(**opened));
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KELVANTO_TEST_RENAME_KILL_AT", std::to_string(step).c_str(), 1);
      auto opened = Vault::open(vault_root, each.path() / "data");
      // The child should die inside this call. If it gets through, _exit ends it without running
      // destructors or the rest of the test in a second process, and the signal check in the
      // parent fails.
      if (opened) (void)(*opened)->rename_note("01A", "Next");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // What a crash in the middle of a write leaves, long enough ago.
    for (const fs::path& temp :
         {vault_root / ".kelvanto" / "renames" / ".01A.json.tmp", month_folder / ("." + stem + ".md.tmp")}) {
      write_file(temp, "half");
      // The time is set after the write, which would otherwise leave the file dated now.
      fs::last_write_time(temp, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    auto opened = Vault::open(vault_root, each.path() / "data");
    ASSERT_TRUE(opened);
    // Completion comes before the scan, so that the scan finds the note under its final name.
    finish_interrupted_renames(**opened);
    ASSERT_TRUE(scan_and_index(**opened));
    const auto expect_settled = [&](const std::string& settled_stem, const std::string& title) {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(month_folder)) names.insert(entry.path().filename());
      // The whole folder is compared, hidden files included, so a leftover side folder or
      // temporary file fails the test as much as a missing note.
      EXPECT_EQ(names, (std::set<std::string>{settled_stem + ".md", settled_stem, "t.json"}));
      const auto note = read_note_file(month_folder / (settled_stem + ".md"));
      ASSERT_TRUE(note);
      EXPECT_EQ(note->frontmatter.title, title);
      // The reference is followed to the file and its content read, so one that still names the
      // old folder would fail.
      EXPECT_EQ(read_file(month_folder / *note->frontmatter.audio), "flac");
      EXPECT_EQ(read_file(month_folder / std::get<std::string>(note->frontmatter.transcript->form)), "{}");
      // Two layers are checked: the lookup must succeed and it must also hold a row.
      const auto row = (*opened)->lock_index()->get_note("01A");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->rel_path, "meetings/2025/03/" + settled_stem + ".md");
      EXPECT_TRUE(fs::is_empty(vault_root / ".kelvanto" / "renames"));
    };
    // The new name is expected for step 1 as well: an interrupted rename is carried forward, not
    // undone.
    expect_settled(std::string(kStamp) + "-next", "Next");
    ASSERT_TRUE((*opened)->rename_note("01A", "Third"));
    expect_settled(std::string(kStamp) + "-third", "Third");
  }
}

// Two notes of the same minute renamed to the same title at once never share a file.
TEST_F(NoteRename, ConcurrentRenamesPickDistinctNames) {
  for (int round = 0; round < 10; ++round) {
    const std::string a = "01A" + std::to_string(round);
    const std::string b = "01B" + std::to_string(round);
    add_note(a, std::string(kStamp) + "-a" + std::to_string(round));
    add_note(b, std::string(kStamp) + "-b" + std::to_string(round));
    // Both notes have the same stamp and now the same slug, such as "same-0", so one of them has
    // to take a counter.
    const std::string title = "Same " + std::to_string(round);
    // Both results start as errors, so one that its thread did not set cannot pass for a success.
    // Each thread writes only its own, and they are read after both joins.
    std::expected<NoteRow, VaultError> first = std::unexpected(VaultError::io("not run"));
    std::expected<NoteRow, VaultError> second = first;
    std::thread one([&] { first = vault->rename_note(a, title); });
    std::thread two([&] { second = vault->rename_note(b, title); });
    one.join();
    two.join();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->rel_path, second->rel_path);
    // Different paths alone would not show that each file holds its own note, so the ids are read
    // back from disk.
    EXPECT_EQ(read_note_file(root() / first->rel_path)->frontmatter.id, a);
    EXPECT_EQ(read_note_file(root() / second->rel_path)->frontmatter.id, b);
  }
}

}  // namespace
}  // namespace kelvanto::vault
