// One meeting's whole road through the vault, with a fixed clock and fixed ids: draft, live
// partials, finalisation, transcript with the first summary, generated summaries merged again,
// chapters, then an item ticked and another one's status set. The final note and transcript.json must equal
// the golden files byte for byte; run with KELVANTO_UPDATE_GOLDEN=1 to rewrite them after a deliberate format
// change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "index_test_support.hpp"
#include "kelvanto/vault/action_item_edits.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/chapters.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto_test_paths.hpp"
#include "writers_test_support.hpp"
#include "yaml_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::utc;

// The path is taken from the configured test directory, so the test does not depend on the folder
// it is started from.
const fs::path kGoldenDir = fs::path(KELVANTO_TEST_DIR) / "tests" / "golden" / "meeting_road";

// In update mode the file is written first and then compared like any other run, which also checks
// that the text reads back unchanged.
void expect_golden(const std::string& actual, const std::string& name) {
  const fs::path path = kGoldenDir / name;
  if (std::getenv("KELVANTO_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(kGoldenDir);
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before they are read below. Binary mode keeps line feeds as they are.
    std::ofstream(path, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, testing::read_file(path)) << "golden file " << path;
}

using testing::parse;

// Default titles are local time: pin the zone for the test's lifetime.
class FixedTimeZone {
 public:
  FixedTimeZone() {
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // TZ belongs to the whole process, so a later test would see UTC if it were not put back.
  ~FixedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ set to an
  // empty string.
  std::optional<std::string> old_;
};

TranscriptDocument machine_transcript() {
  TranscriptDocument doc;
  doc.model = "whisper-small";
  doc.language = "en";
  doc.source_path = "meetings/2025/03/2025-03-05T1407-recording/audio.flac";
  doc.source_sample_rate_hz = 16000;
  doc.source_channels = 2;
  // The 1,832,500 ms are 30 minutes 32.5 seconds, the span from the start at 14:07:09 to the stop
  // at 14:37:41.5 used in the test.
  doc.duration_ms = 1'832'500;
  doc.created_at = utc("2025-03-05T14:40:00Z");
  // The chapters saved later rely on these times: the first two segments span 1000 to 9000 and the
  // third 9000 to 12500. The last segment has neither speaker nor confidence-like value, so the
  // empty forms reach the golden file too.
  doc.segments = {
      {std::nullopt, 1000, 4200, "Let's go over the budget.", "SPEAKER_00", std::nullopt, 0.91f},
      {std::nullopt, 4200, 9000, "Ana will send the deck by Friday.", "SPEAKER_01", std::nullopt, 0.875f},
      {std::nullopt, 9000, 12500, "We still need a room for the offsite.", std::nullopt, std::nullopt,
       std::nullopt},
  };
  doc.stamp_machine_output();
  return doc;
}

// The action items are given only as structured data, not in the body text. One has an owner and a
// due date, one has just its text and one is already done, so the later merges have different
// states to carry over.
MeetingSummary first_summary() {
  MeetingSummary summary;
  summary.title = "Budget review";
  summary.body_md = "## Summary\n\nThe team went over the budget.\n\n## Decisions\n\n- Keep the offsite\n";
  summary.tags = {"budget", "Ana", "offsite"};
  summary.extra = {
      {yaml::Node::string("summary"), yaml::Node::string("The team went over the budget.")},
      {yaml::Node::string("action_items"), parse(R"(
- {text: Send the deck, owner: Ana, due: Friday, status: open}
- {text: Book a room for the offsite}
- {text: Check the travel budget, status: done}
)")},
      {yaml::Node::string("decisions"), parse("[{text: Keep the offsite}]")},
      {yaml::Node::string("meeting_type"), yaml::Node::string("planning")},
  };
  return summary;
}

// Both merges share this summary and these decisions; only the items differ, so a change between
// the two merges can only come from the items or the clock.
ExtraMap generated_extra(std::string_view items) {
  return {
      {yaml::Node::string("summary"), yaml::Node::string("Budget and offsite planning.")},
      {yaml::Node::string("action_items"), parse(items)},
      {yaml::Node::string("decisions"), parse("[{text: Keep the offsite}, {text: Cap travel at 2k}]")},
  };
}

// A note without the key gives an empty list, and the order is that of the note, which the
// index-based checks below rely on.
std::vector<ActionItem> action_items_of(const Note& note) {
  std::vector<ActionItem> items;
  if (const yaml::Node* list = find_extra_key(note.frontmatter.extra, "action_items")) {
    for (const yaml::Node& entry : list->items()) items.push_back(*ActionItem::from_yaml(entry));
  }
  return items;
}

// The decisions here must stay the same as those in generated_extra, since the two are handed to
// the merge together.
constexpr std::string_view kGeneratedBody =
    "## Summary\n\nBudget and offsite planning.\n\n## Decisions\n\n- Keep the offsite\n- Cap travel at 2k\n";

TEST(MeetingRoad, DraftToFinishedNoteMatchesTheGoldenFiles) {
  // Declared first so that it is destroyed last, after the vault; the zone has to be set before
  // the draft gets its default title.
  FixedTimeZone utc_zone;
  testing::TempVault temp;
  Vault& vault = temp.vault();
  // The clock moves only when the test sets it, so each timestamp in the golden files comes from
  // one of the times given here.
  base::FakeClock clock(utc("2025-03-05T14:07:09Z"));
  // The steps that need new ids share this one source, so adding, dropping or reordering such a
  // step can change the ids in the golden files.
  base::SequenceIdSource ids;

  // Recording starts.
  auto draft = create_draft(vault, clock, ids);
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  testing::write_file(draft->audio_path, "fLaC recorded audio");

  // While it runs: provisional results land in live.partial and in the draft's transcript
  // section, and the user types into "My notes".
  {
    auto partials = LivePartialsWriter::open(draft->recording_dir / kLivePartialsFileName);
    ASSERT_TRUE(partials.has_value());
    for (std::string_view line :
         {"let's go over the", "let's go over the budget", "ana will send\nthe deck"}) {
      ASSERT_TRUE(append_live_partial_line(*partials, line).has_value());
      // Reading the note, rebuilding its body and writing it back must happen under one lock, or
      // an edit made in between would be lost. The shared pointer is declared before the guard, so
      // the mutex outlives the guard that releases it.
      const std::shared_ptr<NoteLock> lock = vault.note_lock(draft->draft_id);
      std::lock_guard guard(*lock);
      Note note = *read_note_file(draft->note_path);
      const std::string partials_text = testing::read_file(draft->recording_dir / kLivePartialsFileName);
      std::string live;
      // The whole partial file is read again each round, so the third round renders three lines,
      // the last one with its line break turned into a space.
      for (std::string_view provisional : provisional_lines(partials_text)) (live += provisional) += '\n';
      const std::string body =
          render_note_body(replace_my_notes_section(note.body, "Ask about the offsite."), live, std::nullopt);
      ASSERT_TRUE(write_note_file(draft->note_path, note.frontmatter, body).has_value());
      // The index gets the same front matter and body that were just written, so note and index
      // agree after each round.
      ASSERT_TRUE(index_note(vault, draft->note_path, note.frontmatter, body, live).has_value());
    }
  }

  // Recording stops.
  DraftFinalization stop;
  stop.draft_id = draft->draft_id;
  stop.app_version = "0.1.0";
  stop.started_at = draft->started_at;
  stop.ended_at = utc("2025-03-05T14:37:41.5Z");
  stop.capture_health = CaptureHealth{0.0423871f, 0.01234f, false};
  auto note = finalize_draft(vault, std::move(stop), ids);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  // This points into the finalised result, which stays in scope for the rest of the test. The id
  // must be the one already promised by the draft.
  const NoteRow* finalized = &note->row;
  EXPECT_EQ(finalized->id, draft->note_id);
  EXPECT_EQ(finalized->rel_path, "meetings/2025/03/2025-03-05T1407-recording.md");
  const fs::path note_path = vault.root() / finalized->rel_path;
  const fs::path transcript_path =
      vault.root() / "meetings/2025/03/2025-03-05T1407-recording/transcript.json";

  // The transcript arrives with the first summary.
  clock.set(utc("2025-03-05T14:41:00Z"));
  auto document = machine_transcript().to_json();
  ASSERT_TRUE(document.has_value());
  TranscriptSave save{
      *document,
      "> [00:00:01] SPEAKER_00: Let's go over the budget.\n"
      "> [00:00:04] SPEAKER_01: Ana will send the deck by Friday.\n"
      "> [00:00:09] We still need a room for the offsite.",
      "Let's go over the budget. Ana will send the deck by Friday. We still need a room for the offsite.",
      "whisper-small",
      "en",
      first_summary()};
  auto saved = save_transcript(vault, draft->note_id, std::move(save), clock, ids);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->title, "Budget review");

  // The user's edit of the summary details comes back through a merge: reordered and respaced
  // items keep their ids, the ticked one stays ticked, a typed item is the user's own.
  clock.set(utc("2025-03-05T15:00:00Z"));
  const std::vector<std::string> participants = {"Ana Lima", "Bo Chen"};
  // The items arrive without ids and in a new order, and the travel item has an extra space, so
  // they can only be matched by their text. Afterwards the order is travel, deck, room, finance,
  // which the positions used further down depend on.
  ASSERT_TRUE(merge_generated_into_note(vault, draft->note_id, participants, {"budget", "offsite"},
                                        generated_extra(R"(
- {text: Check the  travel budget, status: done}
- {text: Send the deck, owner: Ana, due: Friday}
- {text: Book a room for the offsite}
- {text: Ask finance about the cap}
)"),
                                        kGeneratedBody, clock, ids)
                  .has_value());

  // A later regeneration hands the same items back without ids: every id, the manual item and
  // every status survive.
  clock.set(utc("2025-03-06T09:00:00Z"));
  const Note merged_once = *read_note_file(note_path);
  const yaml::Node* stored = find_extra_key(merged_once.frontmatter.extra, "action_items");
  ASSERT_NE(stored, nullptr);
  // This is a copy, so merged_once keeps its ids for the comparison after the second merge.
  std::vector<yaml::Node> without_ids = stored->items();
  for (yaml::Node& item : without_ids) {
    remove_extra_key(item.entries(), yaml::Node::string("id"));
    remove_extra_key(item.entries(), yaml::Node::string("created"));
  }
  // The stripped items go back to YAML text because generated_extra parses text, just as it did
  // for the first merge.
  const std::string regenerated = *yaml::emit(yaml::Node::sequence(std::move(without_ids)));
  auto merged = merge_generated_into_note(vault, draft->note_id, participants, {"budget", "offsite"},
                                          generated_extra(regenerated), kGeneratedBody, clock, ids);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(action_items_of(*read_note_file(note_path)), action_items_of(merged_once));

  // Enrichment stores chapters over the transcript's segments.
  Chapter budget{"chapter-seg-0", "Budget", "seg-0", "seg-1", 1000, 9000, "generated", {}};
  // One segment makes a whole chapter here, so the first and last segment ids are the same.
  Chapter offsite{"chapter-seg-2", "Offsite", "seg-2", "seg-2", 9000, 12500, "generated", {}};
  auto chaptered = save_chapters(vault, draft->note_id, std::vector{budget, offsite});
  ASSERT_TRUE(chaptered.has_value()) << chaptered.error().message();

  // The user ticks "Send the deck" in the note and moves "Book a room" along from the to-do list.
  auto ticked = edit_action_items(
      vault, draft->note_id,
      [](std::vector<yaml::Node>& items) -> std::expected<void, VaultError> {
        // Position 1 is the deck item and position 2, used by id below, is the room item, in the
        // order left by the first merge.
        toggle_action_item(items.at(1), true);
        return {};
      },
      clock, ids);
  ASSERT_TRUE(ticked.has_value()) << ticked.error().message();
  auto moved_on =
      set_action_item_status(vault, action_items_of(merged_once).at(2).id, "in_progress", clock, ids);
  ASSERT_TRUE(moved_on.has_value()) << moved_on.error().message();
  const std::vector<ActionItem> edited = action_items_of(*read_note_file(note_path));
  ASSERT_EQ(edited.size(), 4u);
  EXPECT_EQ(edited[1].status, ActionStatus::done);
  EXPECT_EQ(edited[2].status, ActionStatus::in_progress);
  // Both ways of editing must leave the item marked as manual.
  EXPECT_TRUE(edited[1].manual && edited[2].manual);

  expect_golden(testing::read_file(note_path), "note.md");
  expect_golden(testing::read_file(transcript_path), "transcript.json");
  // Finalisation must leave nothing of the draft behind, neither its note nor its recording
  // folder.
  EXPECT_FALSE(fs::exists(draft->note_path));
  EXPECT_FALSE(fs::exists(draft->recording_dir));
  // One row means the draft's entry was not left beside the finished note's, and four items match
  // the four in the note.
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM action_items"), 4);
}

}  // namespace
}  // namespace kelvanto::vault
