/*
 * Checks how finalize_draft turns a capture draft into a finished note under meetings/. The
 * fixture creates drafts with a settable clock, builds a request and runs the finalisation; the
 * tests then compare the files, the index rows and the log with what the draft held. Several tests
 * damage or remove a part of the draft first, to see which identity and links the result gets.
 * Others run finalisations or edits in parallel, where the note lock and the choice of a free name
 * must hold. The last test fills a small file system to check that a failed finalisation can be
 * repeated.
 */
#include "kelvanto/vault/finalize.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "index_test_support.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "writers_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::utc;

// The log target under which the expected warnings are looked up.
constexpr std::string_view kVaultLog = "kelvanto_vault::vault";

// Holds one vault, clock and id source per test, so drafts made in the same test share an index
// and compete for the same names.
class FinalizeDraft : public ::testing::Test {
 protected:
  // The default start lies half an hour before a new year, which shows that folder and file name
  // follow the start and not the end. Drafts made with the same start also get the same minute in
  // their names.
  Draft new_draft(const char* started = "2024-12-31T23:30:00Z") {
    clock_.set(utc(started));
    auto draft = create_draft(vault_.vault(), clock_, ids_);
    EXPECT_TRUE(draft.has_value());
    return *draft;
  }

  // The fixed end is 45 minutes and 42.9 seconds after the default start. A test that starts its
  // draft at another time has to set ended_at itself.
  DraftFinalization request(const Draft& draft, std::string title = "Weekly sync") {
    DraftFinalization r;
    r.draft_id = draft.draft_id;
    r.title = std::move(title);
    r.app_version = "0.1.0";
    r.started_at = draft.started_at;
    r.ended_at = utc("2025-01-01T00:15:42.9Z");
    return r;
  }

  // Reduces the result to its index row, which is what most callers here compare.
  std::expected<NoteRow, VaultError> finalize(DraftFinalization r) {
    auto note = finalize_draft(vault_.vault(), std::move(r), ids_);
    if (!note) return std::unexpected(std::move(note.error()));
    return std::move(note->row);
  }

  // Changes the note file and leaves the index row alone, so a finalisation can learn of the
  // topics just from the file.
  void set_draft_topics(const Draft& draft, std::vector<yaml::Node> topics) {
    Note note = *read_note_file(draft.note_path);
    set_extra_key(note.frontmatter.extra, yaml::Node::string("manual_topics"),
                  yaml::Node::sequence(std::move(topics)));
    ASSERT_TRUE(write_note_file(draft.note_path, note.frontmatter, note.body).has_value());
  }

  // Fits the default start; a draft started in another month ends up elsewhere.
  fs::path month() { return vault_.meetings() / "2024" / "12"; }

  testing::TempVault vault_;
  base::FakeClock clock_{utc("2024-12-31T23:30:00Z")};
  base::SequenceIdSource ids_;
};

TEST_F(FinalizeDraft, MovesTheRecordingBesideANewNote) {
  const Draft draft = new_draft();
  testing::write_file(draft.audio_path, "flac bytes");
  {
    // The inner block destroys the writer before the recording folder is moved.
    auto partials = LivePartialsWriter::open(draft.recording_dir / kLivePartialsFileName);
    ASSERT_TRUE(partials.has_value());
    ASSERT_TRUE(append_live_partial_line(*partials, "hello").has_value());
  }
  DraftFinalization r = request(draft);
  r.tags = {"alpha"};
  r.source_app = "zoom.us";
  // Peaks are stored to four decimals, so 0.123456 becomes 0.1235. The false flag leaves no
  // system_lane_silent key in the header.
  r.capture_health = CaptureHealth{0.123456f, 0.5f, false};
  auto row = finalize(std::move(r));
  ASSERT_TRUE(row.has_value()) << row.error().message();

  const fs::path note_path = month() / "2024-12-31T2330-weekly-sync.md";
  const fs::path side = month() / "2024-12-31T2330-weekly-sync";
  EXPECT_EQ(row->id, draft.note_id);
  EXPECT_EQ(row->rel_path, "meetings/2024/12/2024-12-31T2330-weekly-sync.md");
  // 45 * 60 + 42.9 is 2742.9 seconds, and the fraction is cut off, not rounded up.
  EXPECT_EQ(row->duration_seconds, 2742);
  EXPECT_EQ(testing::read_file(note_path),
            "---\n"
            "schema_version: 2\n"
            "id: " +
                draft.note_id +
                "\n"
                "title: Weekly sync\n"
                "started_at: 2024-12-31T23:30:00Z\n"
                "ended_at: 2025-01-01T00:15:42.900Z\n"
                "duration_seconds: 2742\n"
                "audio: ./2024-12-31T2330-weekly-sync/audio.flac\n"
                "participants: []\n"
                "tags:\n- alpha\n"
                "app:\n  version: 0.1.0\n"
                "processing_status: transcribing\n"
                "source_app: zoom.us\n"
                "capture_health:\n  mic_peak_rms: 0.1235\n  system_peak_rms: 0.5\n"
                "---\n"
                "\n## Summary\n\n_Add a short summary here._\n\n## My notes\n\n## Action items\n\n"
                "- [ ] _Add action items as you review the transcript._\n\n"
                "## Transcript\n\n_Transcript is being generated\u2026_\n");
  EXPECT_EQ(testing::read_file(side / "audio.flac"), "flac bytes");
  // The live lines have no use beside the finished note, so they must not travel with the audio.
  EXPECT_FALSE(fs::exists(side / kLivePartialsFileName));
  EXPECT_FALSE(fs::exists(draft.recording_dir));
  EXPECT_FALSE(fs::exists(draft.note_path));
  // The draft already had a row under the same note id; a second row would mean that the old path
  // was left in the index.
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes"), 1);

  // The same draft again: its capture folder is gone.
  EXPECT_EQ(finalize(request(draft)).error().message(),
            "draft " + draft.draft_id + " not found under .kelvanto/captures");
}

TEST_F(FinalizeDraft, TakenNamesGetACounter) {
  const Draft first = new_draft();
  const Draft second = new_draft();
  const Draft third = new_draft();
  ASSERT_TRUE(finalize(request(first)).has_value());
  ASSERT_TRUE(finalize(request(second)).has_value());
  // A name is free when neither the note nor its side folder exists. The third note therefore
  // skips -3, though no such note file is there, and takes -4.
  fs::create_directories(month() / "2024-12-31T2330-weekly-sync-3");  // a leftover side folder
  ASSERT_TRUE(finalize(request(third)).has_value());
  EXPECT_TRUE(fs::exists(month() / "2024-12-31T2330-weekly-sync.md"));
  EXPECT_TRUE(fs::exists(month() / "2024-12-31T2330-weekly-sync-2.md"));
  EXPECT_FALSE(fs::exists(month() / "2024-12-31T2330-weekly-sync-3.md"));
  EXPECT_TRUE(fs::exists(month() / "2024-12-31T2330-weekly-sync-4.md"));
}

TEST_F(FinalizeDraft, ConcurrentFinalisationsNeverShareAFolder) {
  // Empty capture folders with the same minute and title: a plain rename would let one replace
  // the other's empty side folder and both would write the same note file.
  constexpr int kPairs = 20;
  // The drafts are created up front on one thread, so the threads compete in finalisation alone.
  std::vector<Draft> drafts;
  for (int i = 0; i < 2 * kPairs; ++i) drafts.push_back(new_draft());
  std::vector<std::string> errors(drafts.size());
  // Joining after each pair keeps the contest between two threads with one title, and repeats it
  // with twenty different titles.
  for (int pair = 0; pair < kPairs; ++pair) {
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      const std::size_t i = static_cast<std::size_t>(2 * pair + k);
      // The index is captured by value because it goes out of scope while the thread may still
      // run. Each thread writes its own element of a vector that no longer grows, so errors needs
      // no lock.
      threads.emplace_back([&, i] {
        DraftFinalization r = request(drafts[i], "Clash " + std::to_string(pair));
        auto row = finalize_draft(vault_.vault(), std::move(r), ids_);
        if (!row) errors[i] = row.error().message();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  std::size_t notes = 0;
  for (const auto& entry : fs::directory_iterator(month())) notes += entry.path().extension() == ".md";
  // Had two drafts shared a name, one note file would have replaced the other and the count would
  // fall short.
  EXPECT_EQ(notes, drafts.size());
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes"), static_cast<std::int64_t>(drafts.size()));
}

TEST_F(FinalizeDraft, IdentityComesFromTheDraftTheIndexOrIsMinted) {
  base::log::Capture log;

  // Unreadable draft, but indexed under its path: the identity is healed and the draft removed.
  const Draft healed = new_draft();
  // Overwrites the file behind the index's back: the row still maps the draft's path to its note
  // id, which is what the healing relies on.
  testing::write_file(healed.note_path, "no header here");
  auto row = finalize(request(healed, "Healed"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, healed.note_id);
  EXPECT_FALSE(fs::exists(healed.note_path));
  EXPECT_TRUE(
      log.contains(base::log::Level::warn, kVaultLog,
                   "placeholder note for draft " + healed.draft_id + " failed to parse (note frontmatter"));
  EXPECT_TRUE(log.contains(base::log::Level::warn, kVaultLog,
                           "healed identity from index (id " + healed.note_id + ")"));
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes"), 1);

  // Unreadable and not indexed: a fresh identity, and the draft stays for a person to look at.
  const Draft orphan = new_draft();
  {
    // The block gives the index back before finalize runs.
    LockedIndex index = vault_.vault().lock_index();
    ASSERT_TRUE(index->delete_note(orphan.note_id).has_value());
  }
  // This header has its fences but broken YAML inside, unlike the first case, which has no header
  // at all.
  testing::write_file(orphan.note_path, "---\nid: [\n---\n");
  // Clears the earlier warnings, so the checks below can match nothing but this case.
  log.clear();
  row = finalize(request(orphan, "Orphan"));
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->id, orphan.note_id);
  EXPECT_TRUE(fs::exists(orphan.note_path));
  EXPECT_TRUE(log.contains(base::log::Level::warn, kVaultLog,
                           "has no index row to heal from; minting a fresh note id"));

  // No draft note at all: a fresh identity, quietly.
  const Draft missing = new_draft();
  // The index row stays behind, yet it is not used: healing applies to a draft note that exists
  // and cannot be read.
  fs::remove(missing.note_path);
  log.clear();
  row = finalize(request(missing, "Missing"));
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->id, missing.note_id);
  EXPECT_FALSE(log.contains(base::log::Level::warn, kVaultLog, "placeholder note"));
}

TEST_F(FinalizeDraft, ImportKeepsTopicsAndFoldsThemIntoTags) {
  const Draft draft = new_draft("2025-03-05T14:07:09Z");
  // "Imported" differs from the tag "imported" in case alone and adds no second tag, while
  // "Hiring" is appended after the given tags.
  set_draft_topics(draft, {yaml::Node::string("Imported"), yaml::Node::string("Hiring")});
  testing::write_file(draft.recording_dir / "audio.wav", "wav");
  // A title of blanks counts as none, so the note gets a default title and the file name falls
  // back to "recording".
  DraftFinalization r = request(draft, "  ");
  r.tags = {"imported"};
  r.source_app = "imported";
  // The end lies 7 minutes and 9 seconds before the start. The duration becomes 0 instead of
  // wrapping around to a huge unsigned number.
  r.ended_at = utc("2025-03-05T14:00:00Z");
  auto row = finalize(std::move(r));
  ASSERT_TRUE(row.has_value());

  ASSERT_EQ(row->rel_path.rfind("meetings/2025/03/2025-03-05T1407-recording.md", 0), 0u) << row->rel_path;
  const Note note = *read_note_file(vault_.root() / row->rel_path);
  EXPECT_EQ(note.frontmatter.tags, (std::vector<std::string>{"imported", "Hiring"}));
  // The topics keep their own spelling and order; folding them into the tags does not use them up.
  EXPECT_EQ(*yaml::emit(*find_extra_key(note.frontmatter.extra, "manual_topics")), "- Imported\n- Hiring\n");
  EXPECT_EQ(note.frontmatter.audio, "./2025-03-05T1407-recording/audio.wav");
  EXPECT_EQ(note.frontmatter.duration_seconds, 0u);
  // The time after "at" is left out of the comparison because its text depends on the local time
  // zone.
  EXPECT_TRUE(note.frontmatter.title.starts_with("Recording \u00b7 Mar 5, 2025 at "));
}

TEST_F(FinalizeDraft, NoAudioIsAWarningNotAFailure) {
  base::log::Capture log;
  const Draft draft = new_draft();
  DraftFinalization r = request(draft);
  // A NaN peak must survive as YAML's .nan, and 0.00004 rounds to 0.0 at four decimals.
  r.capture_health = CaptureHealth{std::nanf(""), 0.00004f, true};
  auto row = finalize(std::move(r));
  ASSERT_TRUE(row.has_value());
  const Note note = *read_note_file(vault_.root() / row->rel_path);
  EXPECT_EQ(note.frontmatter.audio, std::nullopt);
  EXPECT_EQ(*yaml::emit(*find_extra_key(note.frontmatter.extra, "capture_health")),
            "mic_peak_rms: .nan\nsystem_peak_rms: 0.0\nsystem_lane_silent: true\n");
  EXPECT_TRUE(log.contains(base::log::Level::warn, kVaultLog,
                           "finalize for draft " + draft.draft_id + " found no recording audio in "));
}

// What the header keeps of a recording's lanes: the system's only with a system lane, and where a
// lane's source went.
TEST(CaptureHealthValue, KeepsTheLanesThereWereAndWhereTheirSourcesWent) {
  // The fourth value says whether there was a system lane: false drops system_peak_rms, and
  // leaving it out counts as true. The last two are the times at which the microphone and the
  // system source were lost. A loss at 0 ms is still written, since absence is told by the
  // optional and not by zero.
  const std::pair<CaptureHealth, std::string_view> cases[] = {
      {{0.5f, 0.25f, false}, "mic_peak_rms: 0.5\nsystem_peak_rms: 0.25\n"},
      {{0.5f, 0, false, false, 3100, std::nullopt}, "mic_peak_rms: 0.5\nmic_lane_lost_at_ms: 3100\n"},
      {{0.5f, 0.25f, true, true, std::nullopt, 0},
       "mic_peak_rms: 0.5\nsystem_peak_rms: 0.25\nsystem_lane_silent: true\nsystem_lane_lost_at_ms: 0\n"},
  };
  for (const auto& [health, stored] : cases) EXPECT_EQ(*yaml::emit(capture_health_value(health)), stored);
}

TEST_F(FinalizeDraft, DraftIdsNameOnlyEntriesOfTheCapturesFolder) {
  // Gives the captures folder and the index something to lose, which the last two checks rely on.
  new_draft();
  // Joined to the captures folder, these would name the folder itself, its parent, the real
  // meetings folder or a nested entry. They must be refused as unknown drafts before anything is
  // moved or deleted.
  for (const char* id : {"", ".", "..", "../../meetings", "a/b"}) {
    DraftFinalization r;
    r.draft_id = id;
    auto row = finalize(std::move(r));
    ASSERT_FALSE(row.has_value()) << id;
    EXPECT_EQ(row.error().kind(), VaultError::Kind::DraftNotFound) << id;
  }
  EXPECT_TRUE(fs::is_directory(vault_.root() / ".kelvanto" / "captures"));
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes"), 1);
}

// Writers that name the recording by its draft id and by its note id share one edit lock, so
// their read-change-write sequences never interleave, before or during finalisation.
class DraftEditStress : public FinalizeDraft {
 protected:
  static constexpr int kRounds = 300;

  // One read-change-write of the note's counter under the lock of `lock_key`; true when it
  // found the note under meetings/.
  bool bump(const Draft& draft, std::string_view lock_key, std::string_view counter) {
    // The shared pointer is declared before the guard, so it is destroyed after it and keeps the
    // lock alive until the unlock.
    const std::shared_ptr<NoteLock> lock = vault_.vault().note_lock(lock_key);
    std::lock_guard guard(*lock);
    std::string rel_path;
    {
      // The path has to be looked up while the note lock is held. Finalisation changes it, and a
      // path read earlier could name the draft file that has since been removed. The block holds
      // the index just for the lookup, not during the file work.
      LockedIndex index = vault_.vault().lock_index();
      rel_path = (*index->get_note(draft.note_id))->rel_path;
    }
    const fs::path path = vault_.root() / rel_path;
    auto note = read_note_file(path);
    if (!note) {
      ADD_FAILURE() << note.error().message();
      return false;
    }
    const yaml::Node* value = find_extra_key(note->frontmatter.extra, counter);
    // A counter that is not there yet starts at 1. std::get throws if the stored value is of
    // another type, so a counter name must not clash with another header key.
    const std::uint64_t next = value ? std::get<std::uint64_t>(value->value()) + 1 : 1;
    set_extra_key(note->frontmatter.extra, yaml::Node::string(std::string(counter)),
                  yaml::Node::unsigned_integer(next));
    EXPECT_TRUE(write_note_file(path, note->frontmatter, note->body).has_value());
    EXPECT_TRUE(index_note(vault_.vault(), path, note->frontmatter, note->body, "").has_value());
    return rel_path.starts_with("meetings/");
  }

  // The marker tells a note that was never edited from one whose counter is zero.
  static std::string counter_of(const Note& note, std::string_view counter) {
    const yaml::Node* value = find_extra_key(note.frontmatter.extra, counter);
    return value ? value->text() : "<absent>";
  }
};

TEST_F(DraftEditStress, NoUpdateIsLost) {
  const Draft draft = new_draft();
  std::thread by_draft([&] {
    // Both threads rewrite the same file but count under different keys. Without a common lock one
    // would write back an old copy of the other's counter, and a total would end below 300.
    for (int i = 0; i < kRounds; ++i) bump(draft, draft.draft_id, "by_draft");
  });
  std::thread by_note([&] {
    for (int i = 0; i < kRounds; ++i) bump(draft, draft.note_id, "by_note");
  });
  by_draft.join();
  by_note.join();
  const Note edited = *read_note_file(draft.note_path);
  EXPECT_EQ(counter_of(edited, "by_draft"), std::to_string(kRounds));
  EXPECT_EQ(counter_of(edited, "by_note"), std::to_string(kRounds));

  // Finalising by draft id while edits by note id go on: each edit lands wholly on the draft or
  // wholly on the final note, and none brings the draft back.
  std::atomic<int> after_finalize = 0;
  std::thread editor([&] {
    for (int i = 0; i < kRounds; ++i) after_finalize += bump(draft, draft.note_id, "by_note") ? 1 : 0;
  });
  // Gives the editor time for some rounds, so the finalisation tends to fall among them. The
  // checks hold for any timing, even if all rounds come before or after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto row = finalize(request(draft));
  editor.join();
  ASSERT_TRUE(row.has_value()) << row.error().message();
  const Note final_note = *read_note_file(vault_.root() / row->rel_path);
  // The draft's counters are not carried over, so the final note counts from 1 again. If 120 of
  // the 300 rounds found the note under meetings/, it must read 120; a smaller number would be a
  // lost edit.
  EXPECT_EQ(counter_of(final_note, "by_note"),
            after_finalize == 0 ? "<absent>" : std::to_string(after_finalize));
  // An editor that wrote to a path from before the move would have created this file again.
  EXPECT_FALSE(fs::exists(draft.note_path));
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes"), 1);
}

// A note that cannot be written on a full disk leaves the draft as it was, its recording back in
// the captures folder where the draft's audio link points, so a later finalisation makes the note.
TEST(FinalizeDraftOnAFullDisk, ANoteThatCannotBeWrittenLeavesTheDraftWhole) {
  testing::TempFolder dir;
  const fs::path root = dir.path() / "vault";
  fs::create_directories(root);
  // A real file system of 1 MiB makes writes fail for lack of space without touching the machine's
  // disk.
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Declared after dir and before the vault, so the vault goes first, then the mount, then the
  // folder under it. MNT_DETACH lets the unmount succeed even while a file is still open there.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  // The index lives outside the small file system, so the full disk hits the note files and not
  // the database.
  auto vault = Vault::open(root, dir.path() / "data");
  ASSERT_TRUE(vault.has_value()) << vault.error().message();
  base::FakeClock clock{utc("2024-12-31T23:30:00Z")};
  base::SequenceIdSource ids;
  const auto draft = create_draft(**vault, clock, ids);
  ASSERT_TRUE(draft.has_value());
  testing::write_file(draft->audio_path, "flac bytes");
  // No reserve to fall back on, and not a byte free.
  fs::remove(draft_reserve_path(root, draft->draft_id));
  const fs::path month = root / "meetings" / "2024" / "12";
  // Made while there is still room, and needed by the emptiness check after the failure.
  fs::create_directories(month);
  {
    std::ofstream filler(root / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes until the stream fails, which is when the file system has no block left; the stream
    // is closed at the end of the block.
    while (filler.write(block.data(), block.size())) {
    }
  }
  DraftFinalization request;
  request.draft_id = draft->draft_id;
  request.app_version = "0.1.0";
  request.started_at = draft->started_at;
  request.ended_at = utc("2025-01-01T00:15:42Z");
  // The request is passed without a move, so the retry below can use the same one.
  const auto failed = finalize_draft(**vault, request, ids);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(testing::read_file(draft->audio_path), "flac bytes");
  EXPECT_TRUE(fs::is_regular_file(draft->note_path));
  // Neither half a note nor a side folder may remain, or the retry would find its name taken.
  EXPECT_TRUE(fs::is_empty(month));

  fs::remove(root / "filler");
  const auto note = finalize_draft(**vault, request, ids);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_FALSE(note->unindexed.has_value());
  // The retry reads the identity from the draft note, which shows that the failed attempt left it
  // readable.
  EXPECT_EQ(note->row.id, draft->note_id);
  EXPECT_FALSE(fs::exists(draft->note_path));
  EXPECT_TRUE(fs::is_regular_file(root / note->row.rel_path));
}

}  // namespace
}  // namespace kelvanto::vault
