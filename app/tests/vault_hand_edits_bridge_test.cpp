// Notes that people edit by hand and read with other tools, through the running program: what it
// writes reads back whole in its own commands and in PyYAML, and what it does not model survives
// its edits.
#include <cstdio>

#include "notes/note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The header as PyYAML reads it (fences found as other tools find them: "---" lines at the
// start of a line), as JSON; a value that is no JSON type becomes {"<type>": "<str>"}, so a date
// shows as {"date": "2026-02-13"}. Nothing when PyYAML refuses the header.
constexpr const char* kPyYamlReader = R"(import json, sys, yaml
text = open(sys.argv[1], encoding='utf-8', newline='').read()
lines = text.splitlines()
assert lines[0].strip() == '---'
end = next(i for i in range(1, len(lines)) if lines[i].rstrip() == '---')
data = yaml.safe_load('\n'.join(lines[1:end]))
def tagged(o):
    return {type(o).__name__: str(o)}
print(json.dumps(data, default=tagged))
)";

class HandEditedNotes : public NoteBridgeTest {
 protected:
  // The standup note with these header lines; the index row (found by id) still names the file.
  void rewrite_standup(const std::string& header_lines, const std::string& body = "\n## My notes\n\nmine\n") {
    write_file(root() / kStandupRel, std::string("---\nid: ") + kStandupId +
                                         "\ntitle: Standup\nstarted_at: 2026-03-10T14:00:00Z\n" +
                                         header_lines + "---\n" + body);
  }

  ordered_json pyyaml(const fs::path& note) {
    const fs::path script = dir.path() / "read_header.py";
    if (!fs::exists(script)) write_file(script, kPyYamlReader);
    const std::string command = "python3 '" + script.string() + "' '" + note.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    if (status != 0) return {};
    return ordered_json::parse(out);
  }

  std::string header_of(const fs::path& note) {
    const std::string text = read_file(note);
    return text.substr(0, text.find("\n---", 4) + 1);
  }
};

// Texts that other YAML readers resolve as something else unless quoted, and texts with a line
// that reads as the closing fence.
const std::vector<std::string> kTrickyTexts = {
    "+0x10",
    "2025-01-01T10:00:00Z",
    "2025-01-01 10:00:00",
    "2026-02-13",
    "=",
    "<<",
    "yes",
    "Off",
    "~",
    "null",
    "1_000",
    "0o17",
    "0b11",
    "1:30",
    ".5",
    "1e3",
    "x\n---\ny",
    "---",
    "a\n  ---  \nb",
    "plain words",
};

TEST_F(HandEditedNotes, WhatTheProgramWritesReadsBackWholeInItsCommandsAndInPyYaml) {
  const auto tagged = ok("update_note_tags", {{"id", kWeeklyId}, {"tags", kTrickyTexts}});
  EXPECT_EQ(tagged["tags"], json(kTrickyTexts));
  const auto metadata = ok("get_note_metadata", {{"id", kWeeklyId}});
  EXPECT_EQ(metadata["tags"], json(kTrickyTexts));
  EXPECT_EQ(metadata["action_items"].size(), 2U) << metadata.dump();

  auto header = pyyaml(root() / kWeeklyRel);
  EXPECT_EQ(header["tags"], json(kTrickyTexts)) << header.dump();
  EXPECT_EQ(header["action_items"].size(), 2U) << header.dump();
  // The program's own times are YAML timestamps, as they were before.
  EXPECT_EQ(header["started_at"], json({{"datetime", "2026-03-10 14:00:00+00:00"}}));

  // A title with a fence line: the renamed note stays readable and listed.
  const std::string title = "Plan\n---\nReview";
  const auto renamed = ok("rename_note", {{"id", kWeeklyId}, {"title", title}});
  EXPECT_EQ(renamed["title"], title);
  const fs::path moved = root() / renamed["path"].get<std::string>();
  EXPECT_EQ(pyyaml(moved)["title"], title);
  bool listed = false;
  for (const auto& row : ok("list_notes"))
    listed = listed || (row["id"] == kWeeklyId && row["title"] == title);
  EXPECT_TRUE(listed);
  EXPECT_EQ(ok("get_note_metadata", {{"id", kWeeklyId}})["tags"], json(kTrickyTexts));

  // A contact named so: saved whole, listed, one file.
  const std::string name = "first\n---\nsecond";
  const auto saved = ok("save_contact", {{"input", {{"name", name}, {"company", "1:30"}}}});
  EXPECT_EQ(saved["name"], name) << saved.dump();
  const auto contacts = ok("list_contacts");
  ASSERT_EQ(contacts.size(), 1U) << contacts.dump();
  EXPECT_EQ(contacts[0]["name"], name);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root() / "contacts")) {
    ++files;
    EXPECT_EQ(pyyaml(entry.path())["company"], "1:30");
  }
  EXPECT_EQ(files, 1U);
}

TEST_F(HandEditedNotes, AHandWrittenBlockScalarWithAFenceLineSurvivesAnEdit) {
  rewrite_standup(
      "summary: |\n  Before.\n  ---\n  After.\nnotes: >-\n  a\n   ---\n  b\naction_items:\n- text: Keep me\n"
      "  id: 01HF7YAT00000000000000000D\n");
  ok("update_note_tags", {{"id", kStandupId}, {"tags", {"edited"}}});
  const auto metadata = ok("get_note_metadata", {{"id", kStandupId}});
  EXPECT_EQ(metadata["summary"], "Before.\n---\nAfter.\n");
  EXPECT_EQ(metadata["tags"], json({"edited"}));
  ASSERT_EQ(metadata["action_items"].size(), 1U) << metadata.dump();
  const auto header = pyyaml(root() / kStandupRel);
  EXPECT_EQ(header["summary"], "Before.\n---\nAfter.\n");
  EXPECT_EQ(header["notes"], "a\n ---\nb");
  EXPECT_EQ(header["action_items"][0]["text"], "Keep me");
  EXPECT_NE(read_file(root() / kStandupRel).find("---\n\n## My notes\n\nmine\n"), std::string::npos);
}

TEST_F(HandEditedNotes, WhatTheProgramDoesNotModelKeepsItsValueFormAndPlace) {
  const std::string hand_written =
      "transcript:\n  path: ./t.json\n  model: small\n  engine: other-tool\n"
      "app:\n  version: 0.9.0\n  build: 77\n"
      "alpha: 1\n"
      "due_date: 2026-02-13\n"
      "action_items:\n"
      "- Call Bob about the budget\n"
      "- text: Send the deck\n  id: 01HF7YAT00000000000000000E\n  priority: high\n"
      "- 42\n"
      "- text: Book room\n  id: 01HF7YAT00000000000000000F\n"
      "beta: [x, y]\n"
      "done: yes\n"
      "gamma: +0x10\n"
      "delta: 2025-01-01 10:00:00\n";
  rewrite_standup(hand_written);
  const auto before = pyyaml(root() / kStandupRel);
  ASSERT_EQ(before["due_date"], json({{"date", "2026-02-13"}}));

  // The odd entries hide none of the items.
  auto items = ok("get_note_metadata", {{"id", kStandupId}})["action_items"];
  ASSERT_EQ(items.size(), 3U) << items.dump();
  EXPECT_EQ(items[0]["text"], "Call Bob about the budget");
  EXPECT_EQ(items[2]["text"], "Book room");

  // Ticking the last item (its place in the stored list) keeps every other entry as it was.
  ok("toggle_action_item_done", {{"id", kStandupId}, {"index", 3}, {"done", true}});
  ok("update_note_tags", {{"id", kStandupId}, {"tags", {"t"}}});
  const auto after = pyyaml(root() / kStandupRel);
  for (const char* key : {"alpha", "due_date", "beta", "done", "gamma", "delta"})
    EXPECT_EQ(after[key], before[key]) << key << "\n" << after.dump();
  EXPECT_EQ(after["transcript"],
            ordered_json({{"path", "./t.json"}, {"model", "small"}, {"engine", "other-tool"}}));
  EXPECT_EQ(after["app"], ordered_json({{"version", "0.9.0"}, {"build", 77}}));
  const auto& stored = after["action_items"];
  ASSERT_EQ(stored.size(), 4U) << after.dump();
  EXPECT_EQ(stored[0], "Call Bob about the budget");
  EXPECT_EQ(stored[1]["priority"], "high");
  EXPECT_EQ(stored[2], 42);
  EXPECT_EQ(stored[3]["text"], "Book room");
  EXPECT_EQ(stored[3]["done"], true);
  // The user's own plain scalars are written as they were.
  const std::string header = header_of(root() / kStandupRel);
  for (const char* line : {"\ndue_date: 2026-02-13\n", "\ndone: yes\n", "\ngamma: +0x10\n",
                           "\ndelta: 2025-01-01 10:00:00\n", "\n- Call Bob about the budget\n"})
    EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;

  // The metadata panel's rewrite keeps every key it does not own in its place.
  rewrite_standup(
      "alpha: 1\nsummary: Old.\nbeta: 2\naction_items:\n- 42\n- text: A\n- Call Bob\n"
      "gamma: 3\ndelta: 4\n");
  ok("update_note_metadata", {{"id", kStandupId},
                              {"participants", json::array()},
                              {"tags", json::array()},
                              {"summary", "New."},
                              {"actionItems", {{{"text", "A"}}, {{"text", "Call Bob"}}}},
                              {"decisions", json::array()}});
  const auto rewritten = pyyaml(root() / kStandupRel);
  std::vector<std::string> order;
  for (const auto& [key, value] : rewritten.items()) order.push_back(key);
  ASSERT_GE(order.size(), 6U) << read_file(root() / kStandupRel);
  const std::vector<std::string> tail(order.end() - 6, order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"alpha", "summary", "beta", "action_items", "gamma", "delta"}))
      << read_file(root() / kStandupRel);
  EXPECT_EQ(rewritten["summary"], "New.");
  // The entry the panel could not show is still there, in its place; the plain string it showed
  // comes back as the item it sent.
  ASSERT_EQ(rewritten["action_items"].size(), 3U) << rewritten.dump();
  EXPECT_EQ(rewritten["action_items"][0], 42);
  EXPECT_EQ(rewritten["action_items"][1]["text"], "A");
  EXPECT_EQ(rewritten["action_items"][2]["text"], "Call Bob");
}

TEST_F(HandEditedNotes, ACrlfNoteKeepsItsLineEnds) {
  const std::string body = "\r\n## My notes\r\n\r\nwindows\r\n";
  write_file(root() / kStandupRel, std::string("---\r\nid: ") + kStandupId +
                                       "\r\ntitle: Standup\r\nstarted_at: 2026-03-10T14:00:00Z\r\n"
                                       "tags:\r\n- a\r\n---\r\n" +
                                       body);
  ok("update_note_tags", {{"id", kStandupId}, {"tags", {"b", "two\nlines"}}});
  const std::string text = read_file(root() / kStandupRel);
  const std::size_t close = text.find("\r\n---\r\n", 3);
  ASSERT_NE(close, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("---\r\n")) << text;
  const std::string header = text.substr(0, close + 2);
  for (std::size_t at = header.find('\n'); at != std::string::npos; at = header.find('\n', at + 1))
    EXPECT_EQ(header[at - 1], '\r') << "a bare line feed at " << at << " in\n" << header;
  EXPECT_EQ(text.substr(close + 7), body);
  EXPECT_EQ(ok("get_note_metadata", {{"id", kStandupId}})["tags"], json({"b", "two\nlines"}));
  EXPECT_EQ(pyyaml(root() / kStandupRel)["tags"], json({"b", "two\nlines"}));
}

}  // namespace
}  // namespace kelvanto::app::testing
