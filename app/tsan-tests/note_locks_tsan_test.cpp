// The note commands' lock paths side by side under ThreadSanitizer: renames and imports picking the
// same names, deletions, tag and draft-topic edits, transcript saves, action items and index reads
// on the same notes. A report of either kind (a data race, or two locks taken in both orders
// somewhere in the run) ends the process with a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/action_item_edits.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto/vault/vault.hpp"
#include "note_edit.hpp"

// The ThreadSanitizer runtime looks this function up by its unmangled name at startup, hence the C
// linkage. The first option ends the process at the first report; the second adds the stack of the
// second lock to a lock-order report.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

namespace kelvanto::app::notes {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStart = "2025-03-05T14:07:09Z";
constexpr const char* kStamp = "2025-03-05T1407";
constexpr int kRounds = 12;
// The workers overlap on these by index: 0 and 1 are renamed, 1 also has its action items edited,
// 0 and 2 receive transcripts, and the tagger cycles through all three.
const std::vector<std::string> kNoteIds = {"01HF7YAT00000000000000000A", "01HF7YAT00000000000000000B",
                                           "01HF7YAT00000000000000000C"};
constexpr const char* kItemId = "01HF7YAT00000000000000000I";

class NoteLockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    auto opened = vault::Vault::open(root(), folder.path() / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    handle = *opened;
    // The notes are written straight to disk, so the scan below has to run before any worker looks
    // one up by its id.
    for (std::size_t i = 0; i < kNoteIds.size(); ++i)
      add_note(kNoteIds[i], std::string(kStamp) + "-n" + std::to_string(i));
    ASSERT_TRUE(vault::scan_and_index(*handle));
  }

  fs::path root() const { return folder.path() / "vault"; }
  fs::path month() const { return root() / "meetings" / "2025" / "03"; }

  // Writes the note as <stem>.md beside a <stem> folder holding its audio, which is the layout the
  // relative audio path in the header points to.
  void add_note(const std::string& id, const std::string& stem) {
    fs::create_directories(month() / stem);
    std::ofstream(month() / stem / "audio.flac") << "flac";
    std::string header =
        "---\nid: " + id + "\ntitle: Weekly\nstarted_at: " + kStart + "\naudio: ./" + stem + "/audio.flac\n";
    // Only the second note carries an action item with a known id, so that the status changes in
    // the test have a target from the first round.
    if (id == kNoteIds[1])
      header += std::string("action_items:\n- text: Send the deck\n  id: ") + kItemId + "\n";
    std::ofstream(month() / (stem + ".md")) << header << "---\n\n## My notes\n\nMine.\n";
  }

  // Runs every worker at once, `kRounds` times each.
  static void run_together(const std::vector<std::function<void(int)>>& workers) {
    // A start gate: threads spin on it until all of them exist, so the first ones cannot finish
    // their rounds before the last is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& work : workers) {
      // Capturing the flag and the worker by reference is sound because every thread is joined
      // before this function returns.
      threads.emplace_back([&go, &work] {
        while (!go.load()) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) work(round);
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
  }

  base::TempDir folder;
  std::shared_ptr<vault::Vault> handle;
};

// Workers ignore the results of their calls, since losing a race to another worker can make one
// fail. What counts is that no report ends the run and that files and index agree afterwards.
TEST_F(NoteLockOrder, NoteCommandsSideBySide) {
  vault::Vault& v = *handle;
  base::FakeClock clock(*base::parse_rfc3339(kStart));
  std::mutex imported_mutex;  // the test's own, never held around a vault call
  std::vector<std::string> imported;

  // Odd rounds ask for "Same", the title the importers use too, so both renamers and both
  // importers compete for one name. Even rounds move to a title made unique by the id. The last
  // round is 11, so each renamer finishes by asking for "Same".
  const auto renamer = [&v](const std::string& id) {
    return [&v, id](int round) { (void)v.rename_note(id, round % 2 ? "Same" : "Other " + id); };
  };
  const auto importer = [&](int round) {
    auto draft = vault::create_draft(v, clock);
    if (!draft) return;
    std::ofstream(draft->audio_path) << "flac";
    // Topics typed while the recording runs land in the draft.
    (void)edit_note(v, draft->draft_id, NoteFile::draft_or_indexed,
                    [](vault::Note& note) { note.frontmatter.tags.push_back("live"); });
    auto row = vault::finalize_draft(v, {.draft_id = draft->draft_id,
                                         .title = "Same",
                                         .app_version = "0.1.0",
                                         .tags = {"imported"},
                                         .source_app = "imported",
                                         .capture_health = std::nullopt,
                                         .started_at = clock.now_utc(),
                                         .ended_at = clock.now_utc()});
    // Only even rounds offer their note to the deleter. Imports from odd rounds stay, so the final
    // check also covers imported notes that share a title.
    if (!row || round % 2) return;
    const std::lock_guard lock(imported_mutex);
    imported.push_back(row->row.id);
  };
  // Takes the newest offered id and leaves the inner scope before deleting. Holding the test's
  // mutex across the delete would add it to the lock orders under observation. An empty list uses
  // up the round.
  const auto deleter = [&](int) {
    std::string id;
    {
      const std::lock_guard lock(imported_mutex);
      if (imported.empty()) return;
      id = imported.back();
      imported.pop_back();
    }
    (void)v.delete_note(id);
  };
  const auto tagger = [&v](int round) {
    (void)edit_note(v, kNoteIds[round % kNoteIds.size()], NoteFile::indexed, [round](vault::Note& note) {
      note.frontmatter.tags = {"round-" + std::to_string(round)};
    });
  };
  const auto transcript = [&v](int round) {
    (void)vault::save_transcript(v, kNoteIds[round % 2 ? 0 : 2],
                                 {.document = R"({"segments":[]})",
                                  .transcript_md = "said " + std::to_string(round),
                                  .transcript_plain = "said",
                                  .model = "small",
                                  .language = std::nullopt,
                                  .summary = std::nullopt});
  };
  const auto action_items = [&v](int round) {
    (void)vault::edit_action_items(v, kNoteIds[1], [round](std::vector<base::yaml::Node>& items) {
      using base::yaml::Node;
      // Appends an item without an id to the note that a renamer is moving at the same time; the
      // status change that follows finds its item by id alone.
      items.push_back(Node::mapping({{Node::string("text"), Node::string("Item " + std::to_string(round))},
                                     {Node::string("source"), Node::string("manual")}}));
      return std::expected<void, vault::VaultError>{};
    });
    (void)vault::set_action_item_status(v, kItemId, round % 2 ? "done" : "todo");
  };
  // The temporary from lock_index() ends with its own statement, so it is gone before the search
  // and the snapshot are given the vault.
  const auto reader = [&v](int) {
    (void)v.lock_index()->list_notes();
    (void)vault::VaultIndex::search(v, "Same", 50);
    (void)vault::accountability_snapshot(v);
  };

  run_together({renamer(kNoteIds[0]), renamer(kNoteIds[1]), importer, importer, deleter, tagger, transcript,
                action_items, reader});

  // No note file replaced another: every row's file is its own, and no file is left unindexed.
  const auto rows = v.lock_index()->list_notes();
  ASSERT_TRUE(rows);
  std::set<std::string> paths;
  for (const auto& row : *rows) {
    // Had one note overwritten another's file, the row of the lost note would now lead to a file
    // with a different id, or to none.
    const auto note = vault::read_note_file(root() / row.rel_path);
    ASSERT_TRUE(note) << row.rel_path;
    EXPECT_EQ(note->frontmatter.id, row.id) << row.rel_path;
    paths.insert(row.rel_path);
  }
  // Counts only notes directly in the start month's folder, which suffices because seeded and
  // imported notes take their start from kStart. A file without a row makes this count larger than
  // the set of paths.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(month()))
    files += entry.path().extension() == ".md" ? 1 : 0;
  EXPECT_EQ(files, paths.size());
}

}  // namespace
}  // namespace kelvanto::app::notes
