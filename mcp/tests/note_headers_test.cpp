// The tolerant readers of a note's header, fed YAML as a person might write it.

#include "kelvanto/mcp/note_headers.hpp"

#include <gtest/gtest.h>

namespace kelvanto::mcp {
namespace {

// Feeds YAML text to the header readers and compares the results, for items and chapters as
// compact JSON dumps, so that one string checks both which keys are present and what they hold.
// yaml() parses the text and items_json() passes the node through read_action_items and
// action_item_json; the chapter test follows the same path with lambdas of its own. Text that does
// not parse records a failure and gives a default node, so the test goes on without dereferencing
// an empty result.
base::yaml::Node yaml(std::string_view text) {
  auto node = base::yaml::parse(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : base::yaml::Node();
}

Json items_json(std::string_view text) {
  Json out = Json::array();
  for (const auto& item : read_action_items(yaml(text))) out.push_back(action_item_json(item));
  return out;
}

TEST(NoteHeaders, ActionItemsKeepEveryUntaggedEntryAndDeriveTheirState) {
  struct Case {
    std::string yaml;
    std::string json;
  };
  // A known status wins over done: postponed with done: true gives deferred, and open with done:
  // true gives neither key, which is how the open state is written. Only with an absent or unknown
  // status does done decide, and then only as a boolean, not as 'yes'. A due_date of 2025-3-7
  // comes back padded, while "next week" is dropped there but kept in due.
  const std::vector<Case> cases = {
      {"- Send the deck\n- ''", R"([{"text":"Send the deck"},{"text":""}])"},
      {"- {owner: Ana, due_date: '  2025-03-07 ', status: In Progress, text: T}",
       R"([{"due_date":"2025-03-07","owner":"Ana","text":"T"}])"},
      {"- {done: true}", R"([{"done":true,"status":"completed","text":""}])"},
      {"- {status: postponed, done: true, text: a}", R"([{"status":"deferred","text":"a"}])"},
      {"- {status: open, done: true, text: a}", R"([{"text":"a"}])"},
      {"- {status: wontfix, done: true, text: a}", R"([{"done":true,"status":"completed","text":"a"}])"},
      {"- {done: 'yes', text: a}", R"([{"text":"a"}])"},
      {"- {status: on-hold, text: a}", R"([{"status":"deferred","text":"a"}])"},
      {"- {status: '  In_Progress ', done: true, text: a}", R"([{"text":"a"}])"},
      {"- {due: next week, due_date: next week, owner: 7, source: model, text: a}",
       R"([{"due":"next week","source":"model","text":"a"}])"},
      {"- {due_date: 2025-3-7, text: a}", R"([{"due_date":"2025-03-07","text":"a"}])"},
      {"- 42\n- null\n- true", R"([{"text":""},{"text":""},{"text":""}])"},
      // A tagged entry is left out; the others stay.
      {"- Send\n- !note tagged\n- Call", R"([{"text":"Send"},{"text":"Call"}])"},
      {"- {text: a, owner: !person Ana}\n- {text: b}", R"([{"text":"b"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(items_json(c.yaml).dump(), c.json) << c.yaml;
}

TEST(NoteHeaders, StatusClassesNormaliseSpellings) {
  EXPECT_EQ(normalize_action_status("In-Progress"), ActionItemState::open);
  EXPECT_EQ(normalize_action_status("in   progress"), ActionItemState::open);
  EXPECT_EQ(normalize_action_status("Resolved"), ActionItemState::done);
  EXPECT_EQ(normalize_action_status("cancelled"), ActionItemState::deferred);
  // No value is not the same as open: it leaves the decision to done, as in the wontfix row above.
  EXPECT_EQ(normalize_action_status("wontfix"), std::nullopt);
  EXPECT_EQ(normalize_action_status(""), std::nullopt);
}

TEST(NoteHeaders, DecisionsAreAListOfStringsOrNothing) {
  auto decisions_of = [](std::string_view header) {
    vault::Note note;
    auto parsed = yaml(header);
    // read_decisions takes a whole note, so the parsed entries go where it looks for its key.
    for (const auto& entry : parsed.entries()) note.frontmatter.extra.push_back(entry);
    return read_decisions(note);
  };
  // Blanks and empty strings are kept as written, and a tagged string stays, unlike a tagged
  // action item.
  EXPECT_EQ(decisions_of("decisions: [' a ', '', !why b]"), (std::vector<std::string>{" a ", "", "b"}));
  EXPECT_EQ(decisions_of("decisions: !list [a]"), (std::vector<std::string>{"a"}));
  // One entry that is not a string empties the whole list; "a" is not kept.
  EXPECT_TRUE(decisions_of("decisions: [a, {b: c}]").empty());
  EXPECT_TRUE(decisions_of("decisions: [a, 3]").empty());
  EXPECT_TRUE(decisions_of("decisions: a").empty());
  EXPECT_TRUE(decisions_of("other: 1").empty());
}

TEST(NoteHeaders, ChaptersNeedAllSevenKeysAndCarryTheRest) {
  const std::string complete =
      "id: c1\ntitle: Opening\nstart_segment_id: s0\nend_segment_id: s2\nsource: model\nstart_ms: 0\n"
      "end_ms: 18446744073709551615\n";
  auto chapters_json = [](std::string_view text) {
    auto chapters = read_chapters(yaml(text));
    if (!chapters) return Json("failed");
    Json out = Json::array();
    for (const auto& chapter : *chapters) out.push_back(chapter_json(chapter));
    return out;
  };
  auto indented = [](const std::string& mapping) {
    std::string out = "- ";
    for (char c : mapping) {
      out += c;
      if (c == '\n') out += "  ";
    }
    // The loop indents after each newline, so the mapping must end in one for these two characters
    // to be blanks.
    out.resize(out.size() - 2);  // no indentation after the last line
    return out;
  };
  // The number key 2 becomes a string, the tag becomes an object with one key, and .inf becomes
  // null because JSON has no infinity.
  EXPECT_EQ(
      chapters_json(indented(complete + "color: blue\n2: two\nflag: !mark [1, 1.5, .inf, null]\n")).dump(),
      R"([{"2":"two","color":"blue","end_ms":18446744073709551615,"end_segment_id":"s2",)"
      R"("flag":{"!mark":[1,1.5,null,null]},"id":"c1","source":"model","start_ms":0,)"
      R"("start_segment_id":"s0","title":"Opening"}])");
  EXPECT_EQ(chapters_json("- !chapter\n  " + indented(complete).substr(2)).size(), 1u);
  std::string without_source = complete;
  without_source.replace(without_source.find("source: model\n"), 14, "");
  // A single bad entry fails the whole read, even after a complete chapter as in the first text.
  for (const std::string& broken : std::vector<std::string>{
           indented(complete) + "- null\n", indented(without_source), "- text\n",
           indented(std::string(complete).replace(complete.find("start_ms: 0"), 11, "start_ms: 1500.5")),
           indented(std::string(complete).replace(complete.find("start_ms: 0"), 11, "start_ms: -1")),
           indented(std::string(complete).replace(complete.find("title: Opening"), 14, "title: 5"))}) {
    EXPECT_EQ(chapters_json(broken), "failed") << broken;
  }
}

TEST(NoteHeaders, AudioPathIsJoinedToTheNoteFolder) {
  EXPECT_EQ(audio_vault_path("meetings/2025-03-04T0930-weekly.md", "./2025-03-04T0930-weekly/audio.flac"),
            "meetings/2025-03-04T0930-weekly/audio.flac");
  EXPECT_EQ(audio_vault_path("meetings/a.md", "a/audio.wav"), "meetings/a/audio.wav");
  EXPECT_EQ(audio_vault_path("meetings/a.md", "./a/audio.wav"), "meetings/a/audio.wav");
  EXPECT_EQ(audio_vault_path("meetings/a.md", "/elsewhere/audio.wav"), "/elsewhere/audio.wav");
  // A note at the vault's root has no folder, so no slash is put in front.
  EXPECT_EQ(audio_vault_path("a.md", "./audio.wav"), "audio.wav");
  EXPECT_EQ(audio_vault_path("meetings/a.md", "x\\y.wav"), "meetings/x/y.wav");
}

}  // namespace
}  // namespace kelvanto::mcp
