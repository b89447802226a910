/*
 * Runs scan_and_index over temporary vaults and checks what it leaves in the index tables, the
 * manifest and the log. Tests write note files, scan, change something on disk or in the index and
 * scan again; the count returned is that of notes written by that scan, not of notes in the vault.
 * Relational side files are rebuilt in the same pass. Later tests run the rescan on its own thread
 * beside readers, and close and reopen the vault to check what an index left on disk leads to.
 */
#include "kelvanto/vault/scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "index_test_support.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sqlite_lock_probe.hpp"
#include "kelvanto/vault/manifest.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::note_header;
using testing::TempVault;

constexpr std::string_view kVaultTarget = "kelvanto_vault::vault";

// Each note gets two action items, so the tests can tell from that table whether a note's
// dependent rows came and went with it. A failed ASSERT in here leaves only this helper, not the
// test that called it.
void write_note(const fs::path& path, const char* id, const char* title, std::string_view body = "body\n") {
  fs::create_directories(path.parent_path());
  Frontmatter header = note_header(id, title);
  auto items = base::yaml::parse("[{text: first}, {text: second}]");
  set_extra_key(header.extra, base::yaml::Node::string("action_items"), std::move(*items));
  ASSERT_TRUE(write_note_file(path, header, body));
}

// Keeps the whole timespec, nanoseconds included, so that a time put back later equals the old one
// exactly.
timespec mtime_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

void set_mtime(const fs::path& path, timespec when) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same value.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::uint64_t manifest_note_count(const fs::path& root) {
  std::ifstream in(manifest_path(root));
  std::stringstream text;
  text << in.rdbuf();
  auto value = base::json::parse(text.str());
  // 999 stands for a manifest that could not be parsed, a count no test here expects.
  return value ? value->find("note_count")->as_u64() : 999;
}

std::size_t scan(TempVault& temp) {
  auto written = scan_and_index(temp.vault());
  EXPECT_TRUE(written) << written.error().message();
  // A failed scan is reported above and then returns 999, so the caller's own comparison fails as
  // well.
  return written.value_or(999);
}

TEST(Scan, PicksUpNewChangedAndRemovedNotes) {
  TempVault temp;
  const fs::path a = temp.meetings() / "2025" / "03" / "a.md";
  const fs::path b = temp.meetings() / "b.md";
  write_note(a, "A", "Alpha");
  write_note(b, "B", "Beta");
  // None of these three names may add to the counts below: an upper-case extension, a temporary
  // file, and a name that is nothing but the extension.
  testing::write_file(temp.meetings() / "UPPER.MD", "---\nid: U\n---\n");
  testing::write_file(temp.meetings() / ".c.md.tmp", "partial");
  testing::write_file(temp.meetings() / ".md", "---\nid: H\n---\n");

  EXPECT_EQ(scan(temp), 2u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE rel_path = 'meetings/2025/03/a.md'"), 1);
  // Two notes with two action items each.
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items"), 4);
  EXPECT_EQ(manifest_note_count(temp.root()), 2u);

  // Time and size of both files match what the first scan stored, so nothing is read again.
  EXPECT_EQ(scan(temp), 0u);

  // Same content, new time: read again.
  timespec later = mtime_of(a);
  // Whole seconds, so the change shows even where the file system keeps coarse times.
  later.tv_sec += 5;
  set_mtime(a, later);
  EXPECT_EQ(scan(temp), 1u);

  // New size under the old time: read again.
  const timespec kept = mtime_of(b);
  write_note(b, "B", "Beta renamed");
  // Puts the old time back, leaving the longer title's extra bytes as the only sign of a change.
  set_mtime(b, kept);
  EXPECT_EQ(scan(temp), 1u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE title = 'Beta renamed'"), 1);

  fs::remove(b);
  write_note(temp.meetings() / "c.md", "C", "Gamma");
  // Only the new note counts as written. The removed one shows in the tables instead, where its
  // row, search entry and action items must all be gone while the total stays at two.
  EXPECT_EQ(scan(temp), 1u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE id = 'B'"), 0);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE note_id = 'B'"), 0);
  EXPECT_EQ(manifest_note_count(temp.root()), 2u);
}

TEST(Scan, SkipsUnreadableNotesWithAWarningAndDropsTheirRows) {
  TempVault temp;
  const fs::path broken = temp.meetings() / "broken.md";
  write_note(broken, "X", "Fine at first");
  write_note(temp.meetings() / "ok.md", "OK", "Fine");
  EXPECT_EQ(scan(temp), 2u);

  testing::write_file(broken, "no header at all\n");
  log::Capture capture;
  EXPECT_EQ(scan(temp), 0u);
  const auto warnings = capture.entries();
  // Matches level, target and the start of the message, which names the file; the reason after it
  // is checked on its own below.
  const auto skipped = std::find_if(warnings.begin(), warnings.end(), [&](const log::Entry& e) {
    return e.level == log::Level::warn && e.target == kVaultTarget &&
           e.message.starts_with("skipping unparseable note " + broken.string() + ": ");
  });
  ASSERT_NE(skipped, warnings.end());
  EXPECT_NE(skipped->message.find("note frontmatter missing or malformed"), std::string::npos);
  // A note that can no longer be parsed is treated like a removed one: its earlier rows would
  // otherwise go on showing content the file no longer has.
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE id = 'X'"), 0);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE note_id = 'X'"), 0);
  EXPECT_EQ(manifest_note_count(temp.root()), 1u);

  // With its row gone, the repaired note counts as new and is written once more.
  write_note(broken, "X", "Repaired");
  EXPECT_EQ(scan(temp), 1u);
}

TEST(Scan, ChangedIdAtTheSamePathDoesNotBlockLaterScans) {
  TempVault temp;
  const fs::path path = temp.meetings() / "a.md";
  write_note(path, "OLD", "Old", "short\n");
  EXPECT_EQ(scan(temp), 1u);

  // The longer body changes the file size, so the scan notices the rewrite even if both writes get
  // the same time stamp.
  write_note(path, "NEW", "New", "a longer body\n");
  write_note(temp.meetings() / "b.md", "B", "Beta");
  // NEW and B. The row of OLD holds the same path, so it has to give way along with its search
  // entry and action items, and b.md must still be indexed in the same scan.
  EXPECT_EQ(scan(temp), 2u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE id IN ('NEW', 'B')"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), 2);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE note_id = 'OLD'"), 0);
}

TEST(Scan, ForgottenStampsRereadEveryNoteAndDraftRowsGo) {
  TempVault temp;
  for (const char* id : {"A", "B", "C"}) write_note(temp.meetings() / (std::string(id) + ".md"), id, id);
  EXPECT_EQ(scan(temp), 3u);
  {
    LockedIndex index = temp.vault().lock_index();
    // A row without stamps matches no file on disk, so each of the three notes is read again. The
    // inner block returns the index lock before the scan starts.
    ASSERT_TRUE(execute(index->db(), "UPDATE notes SET file_mtime = NULL, file_size = NULL"));
  }
  const fs::path draft = draft_path(temp.root(), "DRAFT");
  // Puts a row for a draft straight into the index. The scan removes that row, because the draft
  // is not among the notes it lists, but must leave the draft file alone.
  testing::write_and_index(temp.vault(), draft, note_header("D", "Draft"), "x");
  EXPECT_EQ(scan(temp), 3u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE id = 'D'"), 0);
  EXPECT_TRUE(fs::exists(draft));
}

// Action-item rows that predate their topics: the first scan after the next open reads every note
// again (the back-fill resets the stamps before that scan reads them) and rewrites the rows.
TEST(Scan, ActionItemsWithoutTopicsAreRewrittenByTheFirstScanAfterTheNextOpen) {
  TempVault temp;
  for (const char* id : {"A", "B", "C"}) write_note(temp.meetings() / (std::string(id) + ".md"), id, id);
  EXPECT_EQ(scan(temp), 3u);
  {
    LockedIndex index = temp.vault().lock_index();
    ASSERT_TRUE(execute(index->db(), "UPDATE action_items SET topics_json = NULL WHERE note_id = 'B'"));
  }
  // A scan in the same session compares only file stamps, and those still match, so the missing
  // topics go unnoticed until the vault is opened again.
  EXPECT_EQ(scan(temp), 0u);
  temp.reopen();
  // Only the rows of B lost their topics, yet all three notes are read again.
  EXPECT_EQ(scan(temp), 3u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE topics_json IS NULL"), 0);
  // Nothing is missing any more, so this open leaves the stamps alone and the scan has nothing to
  // do.
  temp.reopen();
  EXPECT_EQ(scan(temp), 0u);
}

// A note with a transcript of one segment and, beside it, a side file naming `meeting_id`.
fs::path write_note_with_relations(TempVault& temp, const char* id, std::string_view meeting_id,
                                   const char* person = "Ana Lima") {
  const fs::path path = temp.meetings() / (std::string(id) + ".md");
  const fs::path side = temp.meetings() / id;
  testing::write_file(side / "transcript.json",
                      R"({"segments": [{"id": "seg-0", "start_ms": 0, "text": "Hi"}]})");
  Frontmatter header = note_header(id, id);
  header.transcript = TranscriptRef::plain(std::string("./") + id + "/transcript.json");
  fs::create_directories(path.parent_path());
  // EXPECT and not ASSERT, since an ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(write_note_file(path, header, "body\n"));
  // The citation uses `meeting_id` too, so a file naming another meeting is still consistent in
  // itself and fails only when compared with the note's id. Doubled braces are fmt's escape for a
  // literal brace.
  testing::write_file(side / "relations.json",
                      fmt::format(R"({{"schema_version": 1, "meeting_id": "{}", "entities": [{{"id": "p1",
                      "kind": "person", "text": "{}", "citation": {{"meeting_id": "{}", "segment_id": "seg-0",
                      "start_ms": 0}}}}]}})",
                                  meeting_id, person, meeting_id));
  return side / "relations.json";
}

bool warned(const log::Capture& capture, const std::string& text) {
  return capture.contains(log::Level::warn, kVaultTarget, text);
}

TEST(Scan, RebuildsRelationalTablesFromValidSideFiles) {
  TempVault temp;
  write_note_with_relations(temp, "M1", "M1");
  const fs::path mismatched = write_note_with_relations(temp, "M2", "OTHER");
  const fs::path broken = write_note_with_relations(temp, "M3", "M3");
  testing::write_file(broken, "{ not json");
  const fs::path unreadable_note = write_note_with_relations(temp, "M4", "M4");
  testing::write_file(temp.meetings() / "M4.md", "no header\n");
  const fs::path uncited = write_note_with_relations(temp, "M5", "M5");
  testing::write_file(temp.meetings() / "M5" / "transcript.json", R"({"segments": []})");

  log::Capture capture;
  // Five notes were written but M4 has lost its header, so four are indexed. Of the five side
  // files only that of M1 is usable; each of the others is ignored for its own reason, with its
  // own warning.
  EXPECT_EQ(scan(temp), 4u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_facts"), 1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_facts WHERE meeting_id = 'M1'"), 1);
  EXPECT_TRUE(warned(capture, "ignoring relational sidecar " + mismatched.string() +
                                  ": meeting_id OTHER does not match note M2"));
  EXPECT_TRUE(warned(capture, "ignoring invalid relational sidecar " + broken.string() +
                                  "; stale rows will be removed: json: "));
  EXPECT_TRUE(
      warned(capture, "ignoring relational sidecar " + unreadable_note.string() + " for unreadable note: "));
  EXPECT_TRUE(warned(capture, "ignoring invalid relational sidecar " + uncited.string() +
                                  "; stale rows will be removed: invalid relational extraction: "));

  // A side file that turns bad takes its rows with it at the next scan.
  testing::write_file(temp.meetings() / "M1" / "relations.json", "[]");
  // No note changed, hence zero, yet the relational tables are rebuilt all the same.
  EXPECT_EQ(scan(temp), 0u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_facts"), 0);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_entities"), 0);
}

TEST(Scan, WithoutMeetingsFolderClearsOnlyTheRelationalTables) {
  TempVault temp;
  write_note_with_relations(temp, "M1", "M1");
  EXPECT_EQ(scan(temp), 1u);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_entities"), 1);
  // Removed beforehand so that the last check can tell whether this scan wrote a manifest.
  fs::remove(manifest_path(temp.root()));
  fs::remove_all(temp.meetings());
  EXPECT_EQ(scan(temp), 0u);
  // A missing folder is not read as every note having been deleted: the note's row survives.
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_entities"), 0);
  EXPECT_EQ(temp.count("SELECT count(*) FROM relational_facts"), 0);
  EXPECT_FALSE(fs::exists(manifest_path(temp.root())));
}

TEST(Scan, WalkFailureIsAnIoError) {
  TempVault temp;
  fs::remove_all(temp.meetings());
  // Unlike a missing folder, which the scan accepts, a plain file in its place is an error, both
  // from the listing itself and from the scan that uses it.
  testing::write_file(temp.meetings(), "a file where the folder should be");
  auto listed = collect_markdown_files(temp.meetings());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), VaultError::Kind::Io);
  auto scanned = scan_and_index(temp.vault());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), VaultError::Kind::Io);
}

TEST(Scan, LinksAreNotFollowed) {
  TempVault temp;
  write_note(temp.root() / "outside" / "x.md", "X", "Outside");
  // One link to a folder and one to a file, since a walk may treat the two differently. The target
  // is a good note, so a count of zero can only come from skipping the links.
  fs::create_directory_symlink(temp.root() / "outside", temp.meetings() / "linked");
  fs::create_symlink(temp.root() / "outside" / "x.md", temp.meetings() / "x.md");
  EXPECT_EQ(scan(temp), 0u);
}

TEST(Scan, ManifestWriteFailureOnlyWarns) {
  TempVault temp;
  write_note(temp.meetings() / "a.md", "A", "Alpha");
  // Makes the manifest's path a folder with something in it, so no file can be written there or
  // renamed over it.
  fs::create_directories(manifest_path(temp.root()) / "occupied");
  log::Capture capture;
  EXPECT_EQ(scan(temp), 1u);
  EXPECT_TRUE(capture.contains(log::Level::warn, kVaultTarget, "failed to write agent manifest: io: "));
}

}  // namespace
}  // namespace kelvanto::vault

namespace kelvanto::vault {
namespace {

// A rescan on a thread of its own holds every other reader until it is done: a listing started at
// once sees all the notes, and what the rescan runs afterwards has its outcome.
TEST(Scan, AReadDuringABackgroundRescanWaitsForIt) {
  TempVault temp;
  for (int i = 0; i < 300; ++i) {
    // Spreads the notes over seven folders, "00" to "06"; the file names stay unique because they
    // use the full index.
    write_note(temp.meetings() / fmt::format("{:02d}", i % 7) / fmt::format("n{}.md", i),
               fmt::format("01JNMQ5X2V8K4N6P7Q8R{:06d}", i).c_str(), "Weekly sync");
  }
  std::promise<std::size_t> outcome;
  // The callback captures `outcome` by reference, so the test must not end before it has run; the
  // wait on the future at the end sees to that. A failed rescan gives 0 instead of leaving the
  // future without a value.
  temp.vault().rescan_in_background(
      [&](std::expected<std::size_t, VaultError> scanned) { outcome.set_value(scanned.value_or(0)); });
  auto listed = temp.vault().lock_index()->list_notes();
  ASSERT_TRUE(listed) << listed.error().message();
  // Fewer than 300 would mean the listing got in before the rescan or partway through it.
  EXPECT_EQ(listed->size(), 300u);
  EXPECT_EQ(outcome.get_future().get(), 300u);
}

}  // namespace
}  // namespace kelvanto::vault

namespace kelvanto::vault {
namespace {

// Ids are padded to six digits, so a test can spell out the id of a given file: n3.md has the one
// ending in 000003.
void write_weekly_syncs(TempVault& temp, int count) {
  for (int i = 0; i < count; ++i) {
    write_note(temp.meetings() / fmt::format("n{}.md", i),
               fmt::format("01JNMQ5X2V8K4N6P7Q8R{:06d}", i).c_str(), "Weekly sync");
  }
}

// A bulk scan flushes the index at its end. Opening and closing the file for that would drop every
// lock the process holds on it, SQLite's too: another program closing the index would then take
// itself for the last user and remove the write-ahead log still in use here.
TEST(Scan, ABulkScanKeepsSqlitesLockOnTheIndex) {
  TempVault temp;
  write_weekly_syncs(temp, 300);
  ASSERT_EQ(scan(temp), 300u);
  // Asked while the vault still has the index open, since closing it would release the lock
  // anyway.
  EXPECT_TRUE(base::holds_sqlite_shared_lock(temp.vault().index_path()))
      << "the index's shared lock was dropped";
}

// On an index a healthy close left, a search answers while the start-up rescan is still held up,
// and leaves out a note whose file went while no program ran: the rescan has yet to remove its row.
TEST(Scan, ASearchBesideTheRescanLeavesOutANoteWhoseFileIsGone) {
  TempVault temp;
  write_weekly_syncs(temp, 30);
  ASSERT_EQ(scan(temp), 30u);
  temp.close();
  // Done between close and reopen, so the index still has a row for n3.md when the search runs.
  fs::remove(temp.meetings() / "n3.md");
  temp.reopen();
  auto ids = [](const std::vector<NoteRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  const std::string gone = "01JNMQ5X2V8K4N6P7Q8R000003";

  std::unique_lock held(temp.vault().index_mutex());  // the rescan cannot write while this is held
  std::promise<std::size_t> outcome;
  temp.vault().rescan_in_background(
      [&](std::expected<std::size_t, VaultError> scanned) { outcome.set_value(scanned.value_or(0)); });
  // This thread already holds the index mutex, so a search that waited for it would hang here. The
  // limit of 50 is above the 30 rows, so 29 results mean that exactly the missing note was left
  // out.
  auto beside = VaultIndex::search(temp.vault(), "weekly", 50);
  ASSERT_TRUE(beside) << beside.error().message();
  const std::vector<std::string> found = ids(*beside);
  EXPECT_EQ(found.size(), 29u);
  EXPECT_EQ(std::count(found.begin(), found.end(), gone), 0);
  // The missing note must not use up a place: even if it ranks among the first five, five results
  // come back.
  auto limited = VaultIndex::search(temp.vault(), "weekly", 5);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 5u);
  // Needed before the wait below, as the rescan cannot finish while this thread has the mutex.
  held.unlock();

  outcome.get_future().get();
  EXPECT_EQ(temp.vault().lock_index()->count_notes().value_or(0), 29u);
  auto after = VaultIndex::search(temp.vault(), "weekly", 50);
  ASSERT_TRUE(after);
  // Removing the stale row must change neither the ids found nor their order.
  EXPECT_EQ(ids(*after), found);
}

// The marker of a scan's unflushed writes, found by the next handle that opens the index alone:
// the machine stopped before the index reached the disk whole, so it goes and is built afresh.
TEST(Scan, AnIndexLeftWithUnflushedWritesIsBuiltAfresh) {
  TempVault temp;
  write_weekly_syncs(temp, 3);
  ASSERT_EQ(scan(temp), 3u);
  const fs::path index = temp.vault().index_path();
  temp.close();
  // The marker sits beside the index under the same name with a suffix. The temporary stream
  // closes at the end of the statement, so the file is complete before the reopen.
  std::ofstream(index.string() + ".unsynced").put('\n');

  log::Capture capture;
  temp.reopen();
  EXPECT_TRUE(capture.contains(log::Level::warn, "kelvanto_vault::index", "was left with unflushed writes"));
  // The marker goes along with the old index; if it stayed, the next open would discard the new
  // one as well.
  EXPECT_FALSE(fs::exists(index.string() + ".unsynced"));
  auto rows = temp.vault().lock_index()->count_notes();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0u);
  // The note files were never touched, so a single scan fills the empty index again.
  EXPECT_EQ(scan(temp), 3u);
}

}  // namespace
}  // namespace kelvanto::vault
