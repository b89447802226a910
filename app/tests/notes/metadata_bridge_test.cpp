// The metadata panel's commands through the running program, checked against the note files.
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The standup note with another header; the index row (found by id) still names the same file.
void rewrite_standup(const fs::path& root, const std::string& header_lines) {
  // `header_lines` must be whole YAML lines, each with its own newline, because the closing fence
  // is appended straight after them.
  write_file(root / kStandupRel, std::string("---\nid: ") + kStandupId +
                                     "\ntitle: Standup\nstarted_at: 2026-03-10T14:00:00Z\n" + header_lines +
                                     "---\n\n## My notes\n\nmine\n");
}

// The program keeps running while the header is rewritten twice, so each reply must follow the
// file as it is now, not as it was at start-up.
TEST_F(NoteBridgeTest, MetadataIsReadInTheSummaryVocabulary) {
  const auto weekly = ok("get_note_metadata", {{"id", kWeeklyId}});
  // The summary is empty although the body has text under "## Summary": only the header key
  // counts. The items' `id` and `source_meeting` stay out of the reply.
  EXPECT_EQ(weekly, ordered_json::parse(R"({"participants":["Ana","Bo"],"tags":["Work"],"summary":"",)"
                                        R"("action_items":[{"text":"Send the deck","owner":"Ana"},)"
                                        R"({"text":"Book room","source":"manual"}],"decisions":[]})"));
  // The five base keys come even when their values are empty; `summary_degraded` and
  // `calendar_title` appear only when the header gives them.
  EXPECT_EQ(keys_of(weekly),
            (std::vector<std::string>{"participants", "tags", "summary", "action_items", "decisions"}));

  rewrite_standup(root(),
                  "summary: We met.\nsummary_degraded: true\ncalendar:\n  title: Daily sync\n"
                  "action_items:\n- text: A\n  status: done\n- text: B\n  status: cancelled\n"
                  "- text: C\n  status: in_progress\n  due: Friday\n  due_date: 2026-03-13\n"
                  "decisions:\n- Cut travel\n- text: Hire\n  status: open\n  owner: Bo\n");
  // Statuses are translated: `done` becomes `completed` plus `done: true`, `cancelled` becomes
  // `deferred`, and `in_progress` gives no status at all. A decision written as a map is reduced
  // to its text, so Hire loses its status and owner.
  EXPECT_EQ(
      ok("get_note_metadata", {{"id", kStandupId}}),
      ordered_json::parse(R"({"participants":[],"tags":[],"summary":"We met.","action_items":[)"
                          R"({"text":"A","done":true,"status":"completed"},{"text":"B","status":"deferred"},)"
                          R"({"text":"C","due":"Friday","due_date":"2026-03-13"}],)"
                          R"("decisions":["Cut travel","Hire"],"summary_degraded":true,)"
                          R"("calendar_title":"Daily sync"})"));

  // Odd values read as nothing rather than failing the command; an odd entry hides no other.
  rewrite_standup(root(),
                  "summary: 5\nsummary_degraded: 'true'\ncalendar: Daily sync\naction_items:\n- A\n- 7\n"
                  "decisions: {text: x}\n");
  // The number 5 gives an empty summary, the quoted 'true' is no degraded mark, and a calendar
  // that is plain text has no title to report. Of the items, the bare string A becomes a text
  // entry and 7 is dropped; a map in place of the decision list gives an empty list.
  EXPECT_EQ(
      ok("get_note_metadata", {{"id", kStandupId}}),
      ordered_json::parse(
          R"({"participants":[],"tags":[],"summary":"","action_items":[{"text":"A"}],"decisions":[]})"));
  EXPECT_EQ(error("get_note_metadata", {{"id", "01NOPE"}}), "note 01NOPE not found in index");
}

TEST_F(NoteBridgeTest, MetadataIsWrittenBackAsAGeneratedSummaryAndClearsTheDegradedMark) {
  std::string weekly = read_file(root() / kWeeklyRel);
  // The opening fence has no newline before it, so the first match is the closing fence. Its
  // leading newline is replaced by lines that begin and end with one, which puts them last in the
  // header.
  weekly.replace(weekly.find("\n---\n"), 1,
                 "\nsummary: Old.\ndecisions:\n- Old one\nsummary_degraded: true\n");
  write_file(root() / kWeeklyRel, weekly);

  // Empty lists are spelled `json::array()` because an empty brace list would not become a JSON
  // array.
  const json args = {
      {"id", kWeeklyId},
      {"participants", {"Ana", "Cy"}},
      {"tags", {"Work", "Q3"}},
      {"summary", "  "},
      {"actionItems",
       {{{"text", "Send the deck"}, {"owner", "Ana"}, {"ignored", 1}},
        {{"text", "Plan offsite"}, {"due", "Friday"}, {"due_date", "Friday"}, {"done", nullptr}}}},
      {"decisions", json::array()}};
  const auto row = ok("update_note_metadata", args);
  EXPECT_EQ(row.value("id", ""), kWeeklyId);
  EXPECT_EQ(row["participants"], json({"Ana", "Cy"}));
  EXPECT_EQ(row["tags"], json({"Work", "Q3"}));

  const std::string note = read_file(root() / kWeeklyRel);
  const std::string header = note.substr(0, note.find("\n---\n", 4));
  // A blank summary and an empty decision list remove their keys instead of storing empty values.
  // Book room goes because it was not sent again, and the `due_date` of "Friday" is dropped while
  // the free-text `due` keeps it.
  for (const char* gone : {"\nsummary:", "\ndecisions:", "summary_degraded", "Book room", "due_date"})
    EXPECT_EQ(header.find(gone), std::string::npos) << gone << "\n" << note;
  // The resubmitted item keeps its identity; the new one is the user's own.
  EXPECT_NE(header.find(std::string("- text: Send the deck\n  owner: Ana\n  id: ") + kDeckItemId),
            std::string::npos)
      << note;
  EXPECT_NE(header.find("- text: Plan offsite\n  due: Friday\n  source: manual\n"), std::string::npos)
      << note;
  // The body is written anew from the header: the placeholder takes the place of the old "Weekly
  // budget talk.", while the transcript section below is kept.
  EXPECT_NE(note.find("## Summary\n\n_No summary generated._\n"), std::string::npos) << note;
  EXPECT_NE(note.find("- [ ] Plan offsite (due Friday)"), std::string::npos) << note;
  // Without decisions the whole section is left out, unlike the action items, which keep their
  // heading over a placeholder when empty, as the second update shows.
  EXPECT_EQ(note.find("## Decisions"), std::string::npos) << note;
  EXPECT_NE(note.find("## Transcript\n\nhello budget world\n"), std::string::npos) << note;

  // The second update turns the first around: summary and decisions are now filled and the item
  // list is empty, so its key must go.
  const json cleared = {{"id", kWeeklyId},   {"participants", json::array()}, {"tags", json::array()},
                        {"summary", "New."}, {"actionItems", json::array()},  {"decisions", {"Cut travel"}}};
  ok("update_note_metadata", cleared);
  const std::string after = read_file(root() / kWeeklyRel);
  EXPECT_NE(after.find("\nsummary: New.\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\ndecisions:\n- Cut travel\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("\naction_items:"), std::string::npos) << after;
  EXPECT_NE(after.find("## Action items\n\n- [ ] _None captured._\n"), std::string::npos) << after;
  EXPECT_NE(after.find("## Decisions\n\n- Cut travel\n"), std::string::npos) << after;
}

TEST_F(NoteBridgeTest, MetadataUpdatesThatAreRefused) {
  const std::string before = read_file(root() / kWeeklyRel);
  // "fine" would be a valid item on its own; the 5 beside it refuses the whole list.
  json args = {{"id", kWeeklyId}, {"participants", json::array()}, {"tags", json::array()},
               {"summary", "x"},  {"actionItems", {"fine", 5}},    {"decisions", json::array()}};
  EXPECT_EQ(
      error("update_note_metadata", args),
      "invalid args `actionItems` for command `update_note_metadata`: data did not match any variant of "
      "untagged enum ActionItemRepr");
  args["actionItems"] = {{{"text", 5}}};
  EXPECT_NE(error("update_note_metadata", args).find("untagged enum ActionItemRepr"), std::string::npos);
  // The items are made valid again so that the missing key is the only thing left to refuse.
  args["actionItems"] = json::array();
  args.erase("decisions");
  EXPECT_EQ(error("update_note_metadata", args),
            "command update_note_metadata missing required key decisions");
  // Compared byte for byte: none of the refusals above may have written part of the update.
  EXPECT_EQ(read_file(root() / kWeeklyRel), before);

  // With complete arguments the call gets as far as looking up the note.
  args["decisions"] = json::array();
  args["id"] = "01NOPE";
  EXPECT_EQ(error("update_note_metadata", args), "note 01NOPE not found in index");
}

}  // namespace
}  // namespace kelvanto::app::testing
