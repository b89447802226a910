/*
 * Saves finished transcripts into a stored note and checks the result on disk. The document goes
 * to transcript.json in a folder named after the note file, and the note gets a reference to it, a
 * new transcript section and, when a summary comes along, merged header fields and body. The note
 * must be written and indexed first, because the save finds it by id through the index. The last
 * test checks the rule for manual and generated list entries on its own.
 */
#include "kelvanto/vault/transcript_save.hpp"

#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "writers_test_support.hpp"
#include "yaml_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::utc;

using testing::emitted;
using testing::parse;

const char* kSavedNoteId = "01JNOTE0000000000000000000";
// The state of a note while its transcription is running: placeholders in three sections and one
// line the user has already typed, which has to survive a save.
const char* kDraftBody =
    "\n## Summary\n\n_Add a short summary here._\n\n## My notes\n\nremember this\n\n"
    "## Action items\n\n- [ ] _Add action items as you review the transcript._\n\n"
    "## Transcript\n\n_Transcript is being generated\u2026_\n";

class SaveTranscript : public ::testing::Test {
 protected:
  // Writes the file and its index row together. Calling it again replaces the same note, which
  // lets a test go through several starting states.
  void write_note(Frontmatter header, std::string_view body = kDraftBody) {
    testing::write_and_index(vault_.vault(), path_, header, body);
  }

  // The title has the form of an automatic placeholder, app has no model yet and the status says
  // transcribing, so a save has something to change in each of them.
  Frontmatter base_header() {
    Frontmatter header = testing::note_header(kSavedNoteId, "Recording \u00b7 Mar 5, 2025 at 2:07 PM");
    header.app = AppMeta{"0.1.0", std::nullopt};
    set_extra_key(header.extra, yaml::Node::string("processing_status"), yaml::Node::string("transcribing"));
    return header;
  }

  // Without a summary only the transcript parts of the note change. The language defaults to "en",
  // so a test that wants none has to pass std::nullopt explicitly.
  std::expected<NoteRow, VaultError> save(std::string document, std::optional<MeetingSummary> summary = {},
                                          std::optional<std::string> language = "en") {
    // The values are matched to the members by position: the document, the Markdown for the note's
    // section, the plain text, the model, the language and the summary.
    TranscriptSave request{std::move(document), "> [00:00:01] Speaker 1: budget talk",
                           "budget talk",       "whisper-small",
                           std::move(language), std::move(summary)};
    return save_transcript(vault_.vault(), kSavedNoteId, std::move(request), clock_, ids_);
  }

  // Reads the file again on each call, so it shows the state after the latest save.
  Frontmatter saved_header() { return read_note_file(path_)->frontmatter; }

  testing::TempVault vault_;
  fs::path path_ = vault_.meetings() / "2025/03/2025-03-05T1407-recording.md";
  // The folder has the note's file name without its extension and lies beside it, which is why the
  // stored reference can be relative: ./2025-03-05T1407-recording/transcript.json.
  fs::path transcript_ = vault_.meetings() / "2025/03/2025-03-05T1407-recording/transcript.json";
  base::FakeClock clock_{utc("2025-03-06T09:00:00Z")};
  base::SequenceIdSource ids_;
};

// With no summary given, the placeholder text for summary and action items stays as it is. Only
// the transcript section, the reference, the model in app and the processing status change.
TEST_F(SaveTranscript, WritesTheDocumentReferenceSectionAndRow) {
  write_note(base_header());
  auto row = save("{\"first\": 1}");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(testing::read_file(transcript_), "{\"first\": 1}");
  EXPECT_EQ(row->id, kSavedNoteId);

  const Note note = *read_note_file(path_);
  const auto* ref = std::get_if<TranscriptRef::Structured>(&note.frontmatter.transcript->form);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*ref, (TranscriptRef::Structured{"./2025-03-05T1407-recording/transcript.json", "whisper-small",
                                             "en"}));
  EXPECT_EQ(note.frontmatter.app, (AppMeta{"0.1.0", "whisper-small"}));
  EXPECT_EQ(emitted(*find_extra_key(note.frontmatter.extra, "processing_status")), "transcribed\n");
  EXPECT_EQ(note.body,
            "\n## Summary\n\n_Add a short summary here._\n\n## My notes\n\nremember this\n\n"
            "## Action items\n\n- [ ] _Add action items as you review the transcript._\n\n"
            "## Transcript\n\n> [00:00:01] Speaker 1: budget talk\n");
  // The transcript: prefix limits the match to that column, so a hit in the title or body would
  // not count.
  EXPECT_EQ(vault_.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'transcript:budget'"), 1);

  // A second save replaces the file and the reference; no temporary file stays behind.
  ASSERT_TRUE(save("{\"second\": 2}", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(testing::read_file(transcript_), "{\"second\": 2}");
  // The reference is replaced as a whole: the "en" of the first save must not remain when the
  // second has no language.
  EXPECT_EQ(std::get<TranscriptRef::Structured>(saved_header().transcript->form).language, std::nullopt);
  EXPECT_FALSE(fs::exists(transcript_.parent_path() / ".transcript.json.tmp"));
}

// The model name is recorded only where the header already has an app entry. An older reference
// that is just a path is replaced by the structured form.
TEST_F(SaveTranscript, HeaderWithoutAppStaysWithout) {
  Frontmatter header = base_header();
  header.app.reset();
  header.transcript = TranscriptRef::plain("old/path.json");
  write_note(header);
  ASSERT_TRUE(save("{}").has_value());
  EXPECT_EQ(saved_header().app, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<TranscriptRef::Structured>(saved_header().transcript->form));
}

TEST_F(SaveTranscript, FailuresLeaveTheNoteAsItWas) {
  // No note has been written yet, so the index does not know the id.
  EXPECT_EQ(save("{}").error().message(), std::string("note ") + kSavedNoteId + " not found in index");

  write_note(base_header());
  const std::string before = testing::read_file(path_);
  // A regular file at the folder's path keeps the folder from being created, so the document
  // cannot be written. The unchanged note shows that the save does not update it to point at a
  // transcript that was not stored.
  testing::write_file(transcript_.parent_path(), "a file where the side folder belongs");
  auto row = save("{}");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(testing::read_file(path_), before);
}

TEST_F(SaveTranscript, IndexRowPointingOutOfTheVaultIsNotFollowed) {
  // A row whose path is absolute (a note indexed from outside the root) must not make the save
  // write next to that file.
  const fs::path outside = vault_.root().parent_path() / "elsewhere" / "note.md";
  testing::write_and_index(vault_.vault(), outside, base_header(), kDraftBody);
  const std::string before = testing::read_file(outside);
  auto row = save("{}");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), VaultError::Kind::NoteNotFound);
  // A save that followed the row would have put its side folder here, named after note.md.
  EXPECT_FALSE(fs::exists(outside.parent_path() / "note"));
  EXPECT_EQ(testing::read_file(outside), before);
}

// The summary's title is trimmed and used only if something is left of it and the note still has
// its placeholder title. A title such as "Board meeting" counts as the user's choice and stays.
TEST_F(SaveTranscript, SummaryTitleReplacesOnlyAPlaceholder) {
  struct Case {
    const char* title;
    std::optional<std::string> summary_title;
    const char* expected;
  };
  const Case cases[] = {
      {"Recording \u00b7 Mar 5, 2025 at 2:07 PM", "  Budget review ", "Budget review"},
      {"Recording \u00b7 Mar 5, 2025 at 2:07 PM", "   ", "Recording \u00b7 Mar 5, 2025 at 2:07 PM"},
      {"Recording \u00b7 Mar 5, 2025 at 2:07 PM", std::nullopt, "Recording \u00b7 Mar 5, 2025 at 2:07 PM"},
      {"Board meeting", "Budget review", "Board meeting"},
  };
  for (const Case& c : cases) {
    Frontmatter header = base_header();
    header.title = c.title;
    // Restores the title for this case, since the save before it may have replaced the title.
    write_note(header);
    MeetingSummary summary;
    summary.title = c.summary_title;
    summary.body_md = "## Summary\n\nDone.";
    ASSERT_TRUE(save("{}", summary).has_value());
    EXPECT_EQ(saved_header().title, c.expected);
  }
}

// Stored tags come first, then the summary's, trimmed and compared without regard to case, so the
// first spelling wins: Budget is a repeat of budget, and Hiring of hiring. A tag equal to a
// participant's name or to one part of it, such as ana or LIMA, is dropped from both lists.
TEST_F(SaveTranscript, SummaryTagsLeaveOutParticipantsAndCaseDuplicates) {
  Frontmatter header = base_header();
  header.participants = {"  Ana Lima ", "Bo"};
  header.tags = {"budget", "ana", "LIMA", "Ana Lima", "bo", "q3"};
  write_note(header);
  MeetingSummary summary;
  summary.tags = {"Budget", " hiring ", "", "ANA LIMA", "lima", "Bo", "Q3", "roadmap", "Hiring"};
  ASSERT_TRUE(save("{}", summary).has_value());
  EXPECT_EQ(saved_header().tags, (std::vector<std::string>{"budget", "q3", "hiring", "roadmap"}));
}

// The source decides who wins. The meeting type is marked manual, so the generated "standup" is
// ignored. The manual item matches the generated one despite case and spacing, and the stored
// version stays with its own text and status. The stored items without a manual mark are dropped.
TEST_F(SaveTranscript, ManualMeetingTypeAndManualItemsSurvive) {
  Frontmatter header = base_header();
  set_extra_key(header.extra, yaml::Node::string("meeting_type"), yaml::Node::string("one_on_one"));
  set_extra_key(header.extra, yaml::Node::string("meeting_type_source"), yaml::Node::string("manual"));
  set_extra_key(header.extra, yaml::Node::string("action_items"), parse(R"(
- {id: ID-M, text: Send  the Deck, source: manual, status: in_progress}
- {id: ID-G1, text: Old generated}
- {id: ID-G2, text: Other generated}
)"));
  write_note(header);

  MeetingSummary summary;
  summary.body_md = "## Summary\n\nWe met.\n";
  summary.extra.push_back({yaml::Node::string("meeting_type"), yaml::Node::string("standup")});
  summary.extra.push_back({yaml::Node::string("meeting_type_source"), yaml::Node::string("generated")});
  summary.extra.push_back({yaml::Node::string("action_items"),
                           parse("- {text: send the deck, status: done, source: generated}\n")});
  summary.extra.push_back({yaml::Node::string("summary"), yaml::Node::string("We met.")});
  ASSERT_TRUE(save("{}", summary).has_value());

  const Note note = *read_note_file(path_);
  EXPECT_EQ(emitted(*find_extra_key(note.frontmatter.extra, "meeting_type")), "one_on_one\n");
  EXPECT_EQ(emitted(*find_extra_key(note.frontmatter.extra, "meeting_type_source")), "manual\n");
  // The surviving item gains source_meeting but no creation time, because it already had an id.
  EXPECT_EQ(emitted(*find_extra_key(note.frontmatter.extra, "action_items")),
            "- id: ID-M\n  text: Send  the Deck\n  source: manual\n  status: in_progress\n"
            "  source_meeting: 01JNOTE0000000000000000000\n");
  // The summary's Markdown replaces the old section and its placeholder, the action items are
  // rendered from the merged header, and the user's notes stay between them.
  EXPECT_EQ(note.body,
            "## Summary\n\nWe met.\n\n## My notes\n\nremember this\n\n"
            "## Action items\n\n- [ ] Send  the Deck (in progress) ^ai-id-m\n\n"
            "## Transcript\n\n> [00:00:01] Speaker 1: budget talk\n");
}

// An empty summary still counts as a new result: the generated item has no successor, and the key
// goes too instead of staying as an empty list.
TEST_F(SaveTranscript, SummaryWithoutItemsDropsGeneratedOnes) {
  Frontmatter header = base_header();
  set_extra_key(header.extra, yaml::Node::string("action_items"), parse("[{id: G, text: Generated}]"));
  write_note(header);
  ASSERT_TRUE(save("{}", MeetingSummary{}).has_value());
  EXPECT_EQ(find_extra_key(saved_header().extra, "action_items"), nullptr);
}

// The manual mark is compared exactly, so "Manual" with a capital does not protect its entry. The
// incoming "call ana" repeats the manual item once case and spacing are ignored and is left out.
// "New one" is added without its status, done and source, because a generated item starts out
// open.
TEST(KeepManualEntries, ManualFirstThenNewGeneratedWithoutStatus) {
  const yaml::Node stored = parse(R"(
- {text: Generated old, status: done}
- {text: '  Call   ANA ', source: manual, done: true}
- plain
- {text: Mine too, source: Manual}
)");
  const yaml::Node incoming = parse(R"(
- {text: call ana, status: todo}
- {text: New one, status: done, done: true, source: generated, owner: Bo}
- just text
)");
  // A stored entry the program does not model is the person's own and stays; an incoming one
  // is no generated item.
  EXPECT_EQ(emitted(yaml::Node::sequence(keep_manual_entries(&stored, &incoming))),
            "- text: '  Call   ANA '\n  source: manual\n  done: true\n"
            "- plain\n"
            "- text: New one\n  owner: Bo\n");
  // With nothing stored there is nothing to repeat, so both incoming mappings are taken, again
  // without their status. The bare string is not.
  EXPECT_EQ(emitted(yaml::Node::sequence(keep_manual_entries(nullptr, &incoming))),
            "- text: call ana\n- text: New one\n  owner: Bo\n");
  // Here the same list plays the stored side: neither mapping is marked manual, so only the bare
  // string is kept.
  EXPECT_EQ(emitted(yaml::Node::sequence(keep_manual_entries(&incoming, nullptr))), "- just text\n");
}

}  // namespace
}  // namespace kelvanto::vault
