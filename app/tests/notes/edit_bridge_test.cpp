// Deletion, action items, tags and topics, own notes, meeting type and renaming through the
// running program, checked against the note files they rewrite.
#include <signal.h>

#include <algorithm>
#include <set>

#include "kelvanto/base/yaml.hpp"
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Sends commands to the running program and checks its replies against the Markdown note files on
// disk and, in some tests, against rows in a SQLite file. Small helpers split a note at the line
// that closes its YAML header, count pieces of text, and run SQL directly on the database. Steps
// within a test build on each other: an item index, title or path used later is the result of an
// earlier edit. The later tests also stop or kill the program and start it again, to see that
// files and listings settle in the same state.
class GalleryRows {
 public:
  explicit GalleryRows(const fs::path& path) { sqlite3_open(path.c_str(), &db_); }
  // The connection lasts as long as the object, so a block around it decides when the test lets go
  // of the database.
  ~GalleryRows() { sqlite3_close(db_); }
  // ASSERT leaves only this function: a failed statement is reported with SQLite's message and the
  // calling test runs on.
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // Gives the first column of the first row, or -1 when there is no row or the SQL did not
  // compile, so a broken query cannot pass for a count of 0.
  int count(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    const int n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Returns the YAML between the two "---" lines, with 4 skipping the opening "---\n". For "---\nid:
// x\n---\n" the closing mark is found at 9, and the 5 characters from 4 are "id: x". The last key
// therefore comes without its newline, which a search for that key must allow for.
std::string header_of(const std::string& note) {
  const auto end = note.find("\n---\n", 4);
  return note.substr(4, end - 4);
}

TEST_F(NoteBridgeTest, DeletingABatchGoesOnPastFailuresAndPurgesCentroids) {
  {
    // The inner block closes this connection before the program is asked to delete. Two rows
    // belong to notes that will go; 'other' must survive.
    GalleryRows rows(gallery());
    rows.exec(std::string("INSERT INTO note_centroids VALUES ('") + kWeeklyId + "', 's1', x'00', 'now'), ('" +
              kStandupId + "', 's1', x'00', 'now'), ('other', 's1', x'00', 'now')");
  }
  // An empty batch succeeds with a count of 0.
  EXPECT_EQ(ok("delete_notes", {{"ids", json::array()}}), 0);
  // The unknown id stands in the middle, so the count of 2 shows that the note after it was still
  // deleted.
  EXPECT_EQ(error("delete_notes", {{"ids", {kWeeklyId, "01NOPE", kStandupId}}}),
            "deleted 2/3; errors: 01NOPE: note 01NOPE not found in index");
  EXPECT_FALSE(fs::exists(root() / kWeeklyRel));
  // The side folder named after the note goes with it.
  EXPECT_FALSE(fs::exists(root() / "meetings/2026/03/2026-03-10T1400-weekly"));
  EXPECT_EQ(ok("list_notes").size(), 2U);
  GalleryRows rows(gallery());
  // Three rows went in and two notes were deleted, so only the row of 'other' is left.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM note_centroids"), 1);

  // Repeated ids are not merged: the first deletes the note, the second no longer finds it, hence
  // 1/2 and an error.
  EXPECT_EQ(error("delete_notes", {{"ids", {kEscapeId, kEscapeId}}}),
            std::string("deleted 1/2; errors: ") + kEscapeId + ": note " + kEscapeId + " not found in index");
  EXPECT_EQ(error("delete_note", {{"id", kEscapeId}}),
            std::string("note ") + kEscapeId + " not found in index");
  // The escaping references of that note were never followed.
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "audio.flac"));
}

// The weekly note starts with two generated items, the deck at index 0 and the room at 1; the item
// added by hand becomes index 2. The index arguments below rely on that order.
TEST_F(NoteBridgeTest, ActionItemEditsRewriteTheHeaderAndTheToDoList) {
  const std::string before = read_file(root() / kWeeklyRel);
  // Blank text is accepted without an error but must leave the file as it was, byte for byte.
  EXPECT_EQ(ok("add_manual_action_item", {{"id", kWeeklyId}, {"text", "   "}}), nullptr);
  EXPECT_EQ(read_file(root() / kWeeklyRel), before);

  EXPECT_EQ(ok("add_manual_action_item",
               {{"id", kWeeklyId}, {"text", " Ship  it "}, {"owner", "  "}, {"due", "Friday"}}),
            nullptr);
  // Duplicates are recognised in spite of letter case and the run of blanks inside: "SHIP it"
  // matches "Ship  it".
  EXPECT_EQ(ok("add_manual_action_item", {{"id", kWeeklyId}, {"text", "SHIP it"}}), nullptr);  // a duplicate
  EXPECT_EQ(ok("remove_manual_action_item", {{"id", kWeeklyId}, {"index", 0}}), nullptr);  // generated: stays
  // The "(3 items)" in the message also proves the two calls before it: neither was the duplicate
  // added nor the generated item removed.
  EXPECT_EQ(error("remove_manual_action_item", {{"id", kWeeklyId}, {"index", 3}}),
            std::string("action item index 3 out of range for note ") + kWeeklyId + " (3 items)");
  EXPECT_EQ(error("remove_manual_action_item", {{"id", kStandupId}, {"index", 0}}),
            std::string("action item index 0 out of range for note ") + kStandupId + " (0 items)");
  EXPECT_EQ(error("add_manual_action_item", {{"id", "01NOPE"}, {"text", "x"}}),
            "note 01NOPE not found in index");
  // A negative index is refused while the arguments are read, so the text differs from the range
  // error above.
  EXPECT_TRUE(error("remove_manual_action_item", {{"id", kWeeklyId}, {"index", -1}})
                  .starts_with("invalid args `index` for command `remove_manual_action_item`"));

  // This command accepts capitals, outer blanks and a space in place of the underscore.
  EXPECT_EQ(ok("set_action_item_status", {{"id", kWeeklyId}, {"index", 0}, {"status", " In Progress "}}),
            nullptr);
  EXPECT_EQ(
      error("set_action_item_status", {{"id", kWeeklyId}, {"index", 0}, {"status", " someday "}}),
      "unknown action item status \"someday\" (expected todo, in_progress, done, cancelled or deferred)");
  EXPECT_EQ(ok("toggle_action_item_done", {{"id", kWeeklyId}, {"index", 1}, {"done", true}}), nullptr);
  // Setting a status by item id is stricter than by index: "Done" with a capital is refused here.
  EXPECT_EQ(error("set_todo_status", {{"itemId", kDeckItemId}, {"status", "Done"}}),
            "unknown action item status \"Done\" (expected todo, in_progress, done, cancelled or deferred)");
  EXPECT_EQ(error("set_todo_status", {{"itemId", "01NOPE"}, {"status", "done"}}),
            "action item 01NOPE not found");

  // An item id is found whatever its letter case. The cast to unsigned char is needed because
  // std::tolower is undefined for negative values.
  std::string lower = kDeckItemId;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(ok("set_todo_status", {{"itemId", lower}, {"status", "deferred"}}), nullptr);

  const auto todos = ok("list_todos");
  // Three items of the weekly note and one of another note. The rows are indexed below, so a wrong
  // count has to end the test.
  ASSERT_EQ(todos.size(), 4U) << todos.dump();
  EXPECT_EQ(keys_of(todos[0]),
            (std::vector<std::string>{"id", "text", "status", "created", "due", "due_date", "owner", "topics",
                                      "owning_note_id", "owning_note_title", "source_meeting"}));
  EXPECT_EQ(todos[0]["id"], kDeckItemId);
  // The status set last wins: deferred, through the lowercased id, replaces the one set by index.
  EXPECT_EQ(todos[0]["status"], "deferred");
  EXPECT_EQ(todos[0]["owner"], "Ana");
  EXPECT_EQ(todos[0]["due_date"], nullptr);
  EXPECT_EQ(todos[0]["owning_note_title"], "Weekly");
  EXPECT_EQ(todos[1]["id"], kRoomItemId);
  EXPECT_EQ(todos[1]["status"], "done");
  EXPECT_EQ(todos[2]["text"], "Ship  it");  // trimmed at the ends only
  // An owner of blanks only is stored as no owner.
  EXPECT_EQ(todos[2]["owner"], nullptr);
  EXPECT_EQ(todos[2]["due"], "Friday");
  EXPECT_EQ(todos[2]["status"], "todo");
  // The call sent neither a source meeting nor a creation time; the program filled in both.
  EXPECT_EQ(todos[2]["source_meeting"], kWeeklyId);
  EXPECT_NE(todos[2]["created"], nullptr);

  const std::string note = read_file(root() / kWeeklyRel);
  // The body line carries the owner after a dash, a status that the checkbox cannot show in
  // brackets, and the item's id in lower case as an anchor. A deferred item keeps an empty box.
  EXPECT_NE(note.find("- [ ] Send the deck — Ana (deferred) ^ai-01hf7yat00000000000000000a\n"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("- [x] Book room ^ai-01hf7yat00000000000000000b\n"), std::string::npos) << note;
  // The search ends at "^ai-" because the id of the new item is made up at run time.
  EXPECT_NE(note.find("- [ ] Ship  it (due Friday) ^ai-"), std::string::npos) << note;
  // The hand-added item's keys in the order the summary's items get them.
  const auto header = base::yaml::parse(header_of(note));
  ASSERT_TRUE(header.has_value());
  const base::yaml::Node* items = header->find("action_items");
  // Guards the access to the third item below.
  ASSERT_TRUE(items != nullptr && items->items().size() == 3U);
  std::vector<std::string> keys;
  for (const auto& entry : items->items()[2].entries()) keys.emplace_back(entry.key.as_string().value_or(""));
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "due", "source", "id", "created", "source_meeting"}));
  // The manual item goes; the generated one was kept above.
  EXPECT_EQ(ok("remove_manual_action_item", {{"id", kWeeklyId}, {"index", 2}}), nullptr);
  EXPECT_EQ(ok("list_todos").size(), 3U);
}

TEST_F(NoteBridgeTest, TagsTopicsAndOwnNotes) {
  // Tags are trimmed, blanks dropped, and repeats that differ only in case removed, the first
  // spelling winning: four inputs leave "Work" and "Q3".
  const auto summary = ok("update_note_tags", {{"id", kWeeklyId}, {"tags", {" Work ", "work", "", "Q3"}}});
  EXPECT_EQ(summary["tags"], ordered_json({"Work", "Q3"}));
  EXPECT_EQ(summary["id"], kWeeklyId);
  // The standup (same start, larger id) is met first and spells it "work".
  EXPECT_EQ(ok("list_all_tags"), ordered_json({"Q3", "work"}));

  EXPECT_EQ(ok("set_manual_topics", {{"id", kWeeklyId}, {"topics", {"Gamma", "q3"}}}), nullptr);
  // Topics go in front of the tags and win over a tag that differs only in case: {Gamma, q3}
  // before {Work, Q3} gives Gamma, q3, Work.
  EXPECT_EQ(ok("get_note", {{"id", kWeeklyId}})["tags"], ordered_json({"Gamma", "q3", "Work"}));
  EXPECT_EQ(ok("set_manual_topics", {{"id", kWeeklyId}, {"topics", json::array()}}), nullptr);
  // Clearing the topics takes their tags away too. "Q3" does not come back, as the topic "q3" had
  // taken its place.
  EXPECT_EQ(ok("get_note", {{"id", kWeeklyId}})["tags"], ordered_json({"Work"}));
  // The key is removed altogether, not left with an empty list.
  EXPECT_EQ(header_of(read_file(root() / kWeeklyRel)).find("manual_topics"), std::string::npos);

  // A note without own notes answers null; the standup's text below comes back with its outer
  // blanks.
  EXPECT_EQ(ok("get_manual_notes", {{"id", kWeeklyId}}), nullptr);
  EXPECT_EQ(ok("get_manual_notes", {{"id", kStandupId}}), "  mine  ");
  EXPECT_EQ(ok("set_manual_notes", {{"id", kWeeklyId}, {"notes", "First line\nsecond"}}), nullptr);
  EXPECT_EQ(ok("get_manual_notes", {{"id", kWeeklyId}}), "First line\nsecond");
  // The new section is placed before the action items, with one blank line on each side.
  EXPECT_NE(read_file(root() / kWeeklyRel).find("## My notes\n\nFirst line\nsecond\n\n## Action items"),
            std::string::npos);
  EXPECT_EQ(error("set_manual_notes", {{"id", "01NOPE"}, {"notes", ""}}), "note 01NOPE not found in index");
  // A wrong element type is refused while the arguments are read, naming the argument and the
  // value.
  EXPECT_EQ(
      error("update_note_tags", {{"id", kWeeklyId}, {"tags", {1}}}),
      "invalid args `tags` for command `update_note_tags`: invalid type: integer `1`, expected a string");
}

// While a meeting is being recorded its topics live in the draft note, named by the draft id.
TEST_F(NoteBridgeTest, TopicsDuringARecordingEditTheDraft) {
  // The draft is found by its file name, which differs on purpose from the id in its header.
  const fs::path draft = root() / ".kelvanto" / "captures" / "01HF7YATDRAFT0000000000000.md";
  write_file(draft,
             "---\nid: 01HF7YAT000000000000000009\ntitle: Recording\nstarted_at: 2026-03-20T10:00:00Z\n"
             "tags:\n- live\n---\n\n## My notes\n\n## Action items\n");
  EXPECT_EQ(ok("set_manual_topics", {{"id", "01HF7YATDRAFT0000000000000"}, {"topics", {"Roadmap"}}}),
            nullptr);
  const std::string header = header_of(read_file(draft));
  // The topic is written twice: in front of the existing tag, and under a key of its own that
  // marks it as chosen by hand.
  EXPECT_NE(header.find("tags:\n- Roadmap\n- live\n"), std::string::npos) << header;
  EXPECT_NE(header.find("manual_topics:\n- Roadmap"), std::string::npos) << header;
  // An id that is not a plain name never reaches for a draft.
  EXPECT_EQ(error("set_manual_topics", {{"id", "../captures/01HF7YATDRAFT0000000000000"}, {"topics", {"x"}}}),
            "note ../captures/01HF7YATDRAFT0000000000000 not found in index");
}

TEST_F(NoteBridgeTest, MeetingTypeIsTrimmedAndBlankClearsIt) {
  EXPECT_EQ(ok("set_meeting_type", {{"id", kWeeklyId}, {"meetingType", "  planning "}}), nullptr);
  EXPECT_NE(
      header_of(read_file(root() / kWeeklyRel)).find("meeting_type: planning\nmeeting_type_source: manual"),
      std::string::npos);
  EXPECT_EQ(ok("set_meeting_type", {{"id", kWeeklyId}, {"meetingType", "  "}}), nullptr);
  // The searched text is also the start of "meeting_type_source", so this proves that both keys
  // are gone.
  EXPECT_EQ(header_of(read_file(root() / kWeeklyRel)).find("meeting_type"), std::string::npos);
  EXPECT_EQ(error("set_meeting_type", {{"id", "01NOPE"}, {"meetingType", "x"}}),
            "note 01NOPE not found in index");
}

TEST_F(NoteBridgeTest, RenamingFollowsTheTitleAndNeverTakesAnotherNotesName) {
  // The file name is built from the start minute and the title. With the same minute and title as
  // the standup, the weekly note has to take the suffix -2 rather than overwrite it.
  const auto renamed = ok("rename_note", {{"id", kWeeklyId}, {"title", "Standup"}});
  // The standup note of the same minute holds the plain name.
  EXPECT_EQ(renamed["path"], "meetings/2026/03/2026-03-10T1400-standup-2.md");
  EXPECT_EQ(renamed["title"], "Standup");
  // The note file, its side folder and the reference in the header change together; if one lagged
  // behind, the audio and transcript lookups below would fail.
  EXPECT_EQ(renamed["audio"], "./2026-03-10T1400-standup-2/audio.flac");
  EXPECT_EQ(read_file(root() / "meetings/2026/03/2026-03-10T1400-standup-2/audio.flac"), "flac");
  EXPECT_FALSE(fs::exists(root() / kWeeklyRel));
  EXPECT_TRUE(fs::exists(root() / kStandupRel));
  EXPECT_EQ(ok("note_audio_path", {{"id", kWeeklyId}}),
            (root() / "meetings/2026/03/2026-03-10T1400-standup-2/audio.flac").string());
  EXPECT_EQ(ok("get_transcript", {{"id", kWeeklyId}})["model"], "small");
  EXPECT_EQ(error("rename_note", {{"id", "01NOPE"}, {"title", "x"}}), "note 01NOPE not found in index");

  // A reference into the side folder follows it, whichever separator it was written with; a
  // hand-written one beside the note names a file that did not move and stays as it was.
  write_file(root() / kStandupRel,
             "---\nid: 01HF7YAT000000000000000002\ntitle: Standup\nstarted_at: 2026-03-10T14:00:00Z\n"
             "audio: .\\2026-03-10T1400-standup\\audio.flac\ntranscript: ./t.json\n---\n\nBody.\n");
  write_file(root() / "meetings/2026/03/2026-03-10T1400-standup/audio.flac", "flac");
  // This transcript lies beside the note, outside the side folder, so the rename must leave both
  // the file and its reference alone.
  write_file(root() / "meetings/2026/03/t.json", kTranscriptJson);
  const auto moved = ok("rename_note", {{"id", kStandupId}, {"title", "Daily"}});
  EXPECT_EQ(moved["path"], "meetings/2026/03/2026-03-10T1400-daily.md");
  // The reference was written with backslashes and comes back with forward slashes, pointing into
  // the renamed folder.
  EXPECT_EQ(moved["audio"], "./2026-03-10T1400-daily/audio.flac");
  EXPECT_NE(
      header_of(read_file(root() / "meetings/2026/03/2026-03-10T1400-daily.md")).find("transcript: ./t.json"),
      std::string::npos);
  EXPECT_EQ(ok("note_audio_path", {{"id", kStandupId}}),
            (root() / "meetings/2026/03/2026-03-10T1400-daily/audio.flac").string());
  EXPECT_EQ(ok("get_transcript", {{"id", kStandupId}})["model"], "small");
}

TEST_F(NoteBridgeTest, BriefsAndTheAccountabilityView) {
  const auto brief = ok("prep_brief", {{"attendees", json::array()}, {"topic", "budget"}});
  // With no attendees the last_encounter key is left out rather than set to null.
  EXPECT_EQ(keys_of(brief),
            (std::vector<std::string>{"attendees", "topic", "open_items", "open_decisions", "generated_at"}));
  // The topic may be omitted, and "ana" finds the meetings and items of "Ana".
  const auto with_ana = ok("prep_brief", {{"attendees", {"ana"}}});
  ASSERT_TRUE(with_ana.contains("last_encounter")) << with_ana.dump();
  EXPECT_EQ(with_ana["open_items"].size(), 2U);
  // In these views an item's id is its note's id, "#" and the text in lower case with hyphens:
  // "Book room" becomes "book-room".
  EXPECT_EQ(with_ana["open_items"][0]["id"], std::string(kWeeklyId) + "#book-room");
  EXPECT_EQ(with_ana["open_items"][0]["lifecycle"], "committed");
  EXPECT_EQ(with_ana["open_items"][1]["owner"], "Ana");

  EXPECT_EQ(error("prep_brief_for_note", {{"id", "01NOPE"}}), "note 01NOPE not found in index");
  const auto for_standup = ok("prep_brief_for_note", {{"id", kStandupId}});
  // For an existing note, the attendees come from the note and its title serves as the topic.
  EXPECT_EQ(for_standup["attendees"], ordered_json({"Ana"}));
  EXPECT_EQ(for_standup["topic"], "Standup");

  // An unknown note gives an empty list here, where the brief above answers with an error.
  EXPECT_EQ(ok("meeting_carry_over", {{"id", "01NOPE"}}), ordered_json::array());
  // Same start time: the weekly is not an earlier meeting of the standup.
  EXPECT_EQ(ok("meeting_carry_over", {{"id", kStandupId}}), ordered_json::array());
  // The retro shares Bo with the weekly and already has the deck item (in another spelling).
  const auto carried = ok("meeting_carry_over", {{"id", kRetroId}});
  ASSERT_EQ(carried.size(), 1U) << carried.dump();
  EXPECT_EQ(carried[0]["id"], std::string(kWeeklyId) + "#book-room");
  EXPECT_EQ(keys_of(carried[0]),
            (std::vector<std::string>{"id", "text", "lifecycle", "manual", "origin", "last_seen",
                                      "occurrences", "carried", "stale", "stale_days"}));
  EXPECT_EQ(carried[0]["carried"], true);
  EXPECT_EQ(carried[0]["origin"]["note_id"], kWeeklyId);

  const auto graph = ok("accountability_graph");
  EXPECT_EQ(keys_of(graph), (std::vector<std::string>{"actions", "decisions", "generated_at"}));
  // The deck item threads from the weekly into the retro through Bo.
  ASSERT_EQ(graph["actions"].size(), 2U) << graph.dump();
  // The deck item in two notes counts as one action seen twice. With the room item that makes two
  // actions out of three items.
  EXPECT_EQ(graph["actions"][0]["occurrences"], 2);
  EXPECT_EQ(graph["actions"][0]["lifecycle"], "done");
}

// Notes people also edit by hand: the body keeps what the user wrote and stays the same size over
// repeated edits, copies and odd file names are handled, a failed transcription says so in the
// file, and a rename killed at any step is finished at the next start.

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Returns what follows the header; 5 is the length of "\n---\n". With the mark at 9, the body
// starts at 14. The note must have a closed header.
std::string body_of(const std::string& note) {
  return note.substr(note.find("\n---\n", 4) + 5);
}

// Headings the program writes are mixed with the user's own, one of them inside the action items,
// so a rewrite that replaced everything between known headings would lose text.
constexpr const char* kHandWrittenBody =
    "\n# Kickoff\n\nintro by hand\n\n## Summary\n\nWeekly budget talk.\n\n## Background\n\nwhy we met\n\n"
    "## My notes\n\nmine\n\n## Action items\n\n- [ ] Send the deck\n\n### Follow-up\n\nlater\n\n"
    "## Transcript\n\nhello budget world\n";

TEST_F(NoteBridgeTest, EditsKeepTheUsersBodyAndItsSize) {
  std::string weekly = read_file(root() / kWeeklyRel);
  // Keeps the fixture's header with its closing line and swaps only the body.
  weekly = weekly.substr(0, weekly.find("\n---\n", 4) + 5) + kHandWrittenBody;
  write_file(root() / kWeeklyRel, weekly);

  // The texts below contain lines that look like section headings. Taken at face value, they would
  // split the body in the wrong place.
  const std::string summary = "We talked.\n## Transcript notes\nmore talk\n## My notes\nnot mine";
  const json args = {{"id", kWeeklyId},
                     {"participants", {"Ana", "Bo"}},
                     {"tags", {"Work"}},
                     {"summary", summary},
                     {"actionItems",
                      {{{"text", "Send the deck"}, {"owner", "Ana"}},
                       {{"text", "Plan\n## Transcript\nthe offsite"}, {"owner", "Bo"}}}},
                     {"decisions", {"Cut\n## Decisions\ntravel"}}};
  ok("update_note_metadata", args);
  // Kept as the reference: the repeated edit must give this file again, byte for byte.
  const std::string once = read_file(root() / kWeeklyRel);
  const std::string body = body_of(once);
  // What the user wrote is still there, once; the generated sections are new.
  for (const char* kept : {"# Kickoff\n\nintro by hand\n", "## Background\n\nwhy we met\n",
                           "### Follow-up\n\nlater\n", "## Transcript\n\nhello budget world\n"})
    EXPECT_EQ(count_of(body, kept), 1u) << kept << "\n" << body;
  EXPECT_EQ(body.find("Weekly budget talk."), std::string::npos) << body;
  // With a newline on both sides only a whole heading line counts, so "## Transcript notes" does
  // not match. The item text holds "## Transcript" as a line of its own, so a count of 1 shows it
  // was not written to the body in that form.
  EXPECT_EQ(count_of(body, "\n## Transcript\n"), 1u) << body;
  EXPECT_EQ(count_of(body, "\n## My notes\n"), 1u) << body;
  // "mine" comes from the real section; the heading look-alike in the summary would have given
  // "not mine".
  EXPECT_EQ(ok("get_manual_notes", {{"id", kWeeklyId}}), "mine");
  const auto metadata = ok("get_note_metadata", {{"id", kWeeklyId}});
  // The stored values keep their line breaks and heading lines; only their form in the body
  // differs.
  EXPECT_EQ(metadata["summary"], summary);
  EXPECT_EQ(metadata["action_items"][1]["text"], "Plan\n## Transcript\nthe offsite");
  EXPECT_EQ(metadata["decisions"], json({"Cut\n## Decisions\ntravel"}));

  // The same edit again, and toggles of the item whose text holds a heading line: the body holds
  // its size (an even number of toggles gives back the very same file).
  ok("update_note_metadata", args);
  EXPECT_EQ(read_file(root() / kWeeklyRel), once);
  for (int toggle = 0; toggle < 4; ++toggle) {
    // Rounds 0 and 2 tick the item, 1 and 3 untick it, which ends where it began. "[x]" and "[ ]"
    // are equally long, so the body's size must not move even while its text differs.
    ok("toggle_action_item_done", {{"id", kWeeklyId}, {"index", 1}, {"done", toggle % 2 == 0}});
    const std::string now = read_file(root() / kWeeklyRel);
    EXPECT_EQ(body_of(now).size(), body.size()) << now;
    EXPECT_EQ(count_of(body_of(now), "## Background"), 1u);
  }
  EXPECT_EQ(body_of(read_file(root() / kWeeklyRel)), body);
  EXPECT_EQ(ok("get_manual_notes", {{"id", kWeeklyId}}), "mine");
}

// A note copied in the file manager: one of the two files is the note, the same one at every
// start, and the log names both.
TEST_F(NoteBridgeTest, OfTwoFilesWithOneIdTheIndexedOneStays) {
  // Its path sorts before the original's.
  const fs::path copy = root() / "meetings/2026/03/2026-03-10T1400-aaa copy.md";
  fs::copy_file(root() / kWeeklyRel, copy);
  // More than one restart is needed, since a choice that depended on the last run could flip
  // between the two files.
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0);
    // The loop variable hides the fixture's start(), so the call needs this->.
    this->start();
    EXPECT_EQ(ok("get_note", {{"id", kWeeklyId}})["path"], kWeeklyRel);
    // The line comes from another process and may arrive late, so it is waited for before the log
    // is read.
    ASSERT_TRUE(program->wait_for_log("two notes carry the id 01HF7YAT000000000000000001"))
        << program->error_output();
    const std::string log = program->error_output();
    EXPECT_NE(log.find("2026-03-10T1400-aaa copy.md"), std::string::npos) << log;
    EXPECT_NE(log.find("the index keeps meetings/2026/03/2026-03-10T1400-weekly.md"), std::string::npos)
        << log;
    // An edit goes to the same file each time.
    ok("update_note_tags", {{"id", kWeeklyId}, {"tags", {"Start " + std::to_string(start)}}});
    // The tag differs in every round, so text left from an earlier start cannot satisfy this
    // search.
    EXPECT_NE(read_file(root() / kWeeklyRel).find("Start " + std::to_string(start)), std::string::npos);
  }
  EXPECT_EQ(read_file(copy).find("Start "), std::string::npos);
}

// A file name that is not UTF-8 cannot be named in the index: it is left out, with a warning,
// rather than listed and then refused at every edit.
TEST_F(NoteBridgeTest, ANoteWhoseFileNameIsNotUtf8IsSkippedWithAWarning) {
  // The program is stopped first, so that it meets the new file while starting.
  EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->wait_for_exit(), 0);
  write_file(
      root() / "meetings/2026/03/caf\xe9.md",
      "---\nid: 01HF7YAT0000000000000000L1\ntitle: Latin-1\nstarted_at: 2026-03-12T09:00:00Z\n---\n\nx\n");
  start();
  const auto notes = ok("list_notes");
  EXPECT_TRUE(std::ranges::none_of(notes, [](const auto& note) {
    return note["id"] == "01HF7YAT0000000000000000L1";
  })) << notes.dump();
  // An id that is not known reads as null, not as an error, so the whole reply is compared.
  EXPECT_EQ(call("get_note", {{"id", "01HF7YAT0000000000000000L1"}}), ordered_json({{"ok", nullptr}}));
  EXPECT_TRUE(program->wait_for_log("skipping note whose file name is not UTF-8")) << program->error_output();
  // The four notes of the fixture are still listed: one bad name does not stop the others from
  // being read.
  EXPECT_EQ(notes.size(), 4u);
}

// A transcription that cannot run ends with the file saying so, as the list does, after a restart
// too: the list reads the note's status from the index.
TEST_F(NoteBridgeTest, AFailedTranscriptionIsWrittenToTheNote) {
  // Sets up a note as it looks in the middle of a transcription: the status in the header and a
  // placeholder in the transcript section.
  write_file(root() / kStandupRel,
             "---\nid: 01HF7YAT000000000000000002\ntitle: Standup\nstarted_at: 2026-03-10T14:00:00Z\n"
             "audio: ./2026-03-10T1400-standup/audio.wav\nprocessing_status: transcribing\n---\n\n"
             "## My notes\n\nmine\n\n## Transcript\n\n_Transcript is being generated\u2026_\n");
  // Plain text under an audio name, so the file is found but cannot be decoded.
  write_file(root() / "meetings/2026/03/2026-03-10T1400-standup/audio.wav", "not audio");
  const std::string failure = error("transcribe_note", {{"noteId", kStandupId}});
  EXPECT_FALSE(failure.empty());
  const std::string note = read_file(root() / kStandupRel);
  // The newline in front ties the match to the start of a line, so only the key itself can satisfy
  // it.
  EXPECT_NE(note.find("\nprocessing_status: transcription_failed\n"), std::string::npos) << note;
  EXPECT_EQ(note.find("being generated"), std::string::npos) << note;
  // The failure takes the placeholder's place in the same section, and the user's own notes above
  // it stay.
  EXPECT_NE(body_of(note).find("## Transcript\n\n_Transcription failed: "), std::string::npos) << note;
  EXPECT_EQ(ok("get_manual_notes", {{"id", kStandupId}}), "mine");

  const auto status_of = [&](const char* id) {
    const auto notes = ok("list_notes");
    for (const auto& listed : notes) {
      if (listed["id"] == id) return listed.value("processing_status", std::string("<none>"));
    }
    return std::string("<not listed>");
  };
  EXPECT_EQ(status_of(kStandupId), "transcription_failed");
  EXPECT_EQ(ok("get_note", {{"id", kStandupId}})["processing_status"], "transcription_failed");
  EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->wait_for_exit(), 0);
  // The failed status has to outlive the process, so it is asked for again after a restart.
  start();
  EXPECT_EQ(status_of(kStandupId), "transcription_failed");
  // A note without the key lists as before.
  EXPECT_EQ(status_of(kWeeklyId), "<none>");
}

// kill -9 at each step of a rename, then a restart: the rename is finished, and renaming again
// moves everything along; no orphan folder, journal or temporary file is left.
TEST_F(NoteBridgeTest, ARenameKilledAtAnyStepIsFinishedAtTheNextStart) {
  const fs::path month = root() / "meetings/2026/03";
  write_file(month / "t.json", kTranscriptJson);
  std::string weekly = read_file(root() / kWeeklyRel);
  // Points the transcript at a file outside the side folder, so each rename has one reference to
  // rewrite and one to leave. If the fixture's text changes, find() gives npos and replace()
  // throws instead of passing quietly.
  weekly.replace(weekly.find("transcript: ./2026-03-10T1400-weekly/transcript.json"),
                 std::string("transcript: ./2026-03-10T1400-weekly/transcript.json").size(),
                 "transcript: ./t.json");
  write_file(root() / kWeeklyRel, weekly);
  // Describes the complete end state of a rename. It is used both after a recovery and after an
  // undisturbed rename, so the two are held to the same result.
  const auto settled = [&](const std::string& stem, const std::string& title) {
    const auto note = ok("get_note", {{"id", kWeeklyId}});
    EXPECT_EQ(note["path"], "meetings/2026/03/" + stem + ".md");
    EXPECT_EQ(note["title"], title);
    EXPECT_EQ(ok("note_audio_path", {{"id", kWeeklyId}}), (month / stem / "audio.flac").string());
    EXPECT_EQ(read_file(month / stem / "audio.flac"), "flac");
    EXPECT_EQ(ok("get_transcript", {{"id", kWeeklyId}})["model"], "small");
    std::set<std::string> weekly_files;
    // The whole tree is searched, hidden folder included, because a half-finished write can leave
    // its temporary file anywhere in it.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".tmp")) ADD_FAILURE() << "left over: " << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(month)) {
      const std::string name = entry.path().filename();
      // Skips the other fixture notes by name. What remains must be exactly the note, its folder
      // and t.json, so anything still under an old name shows up.
      if (name.find("standup") == std::string::npos && name.find("escape") == std::string::npos &&
          name.find("retro") == std::string::npos)
        weekly_files.insert(name);
    }
    EXPECT_EQ(weekly_files, (std::set<std::string>{stem + ".md", stem, "t.json"}));
    // The journal folder may be missing or empty; an entry left in it would mean an unfinished
    // rename.
    EXPECT_TRUE(!fs::exists(root() / ".kelvanto/renames") || fs::is_empty(root() / ".kelvanto/renames"));
  };
  std::string stem = "2026-03-10T1400-weekly";
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0);
    // The variable is handed over when the program starts, which is why it is stopped first and
    // started again with the step set.
    extra_environment = {{"KELVANTO_TEST_RENAME_KILL_AT", std::to_string(step)}};
    start();
    const std::string title = "Step " + std::to_string(step);
    // The program dies before it can answer, so the call reports a failed connection instead of a
    // result or an error text.
    EXPECT_TRUE(call("rename_note", {{"id", kWeeklyId}, {"title", title}}).contains("http_failure"));
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. It also proves
    // that the kill took place and the rename did not simply fail.
    EXPECT_EQ(program->wait_for_exit(), 128 + SIGKILL);
    // Must be cleared before the restart, or the program would again run with the kill switched
    // on.
    extra_environment.clear();
    start();
    stem = "2026-03-10T1400-step-" + std::to_string(step);
    // The new title is expected at every step, even the first: a broken rename is carried forward,
    // not undone.
    settled(stem, title);
    // Shows that a recovered note can be renamed as usual, and gives the next round a name that
    // differs from its target.
    const auto again = ok("rename_note", {{"id", kWeeklyId}, {"title", "Again"}});
    EXPECT_EQ(again["path"], "meetings/2026/03/2026-03-10T1400-again.md");
    settled("2026-03-10T1400-again", "Again");
  }
}

}  // namespace
}  // namespace kelvanto::app::testing
