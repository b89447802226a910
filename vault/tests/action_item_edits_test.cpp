// Editing single action items and manual topics of notes in a real vault.
#include "kelvanto/vault/action_item_edits.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "index_test_support.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/topic_edits.hpp"
#include "writers_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::TempVault;

// The middle item is the manual one. The first has a stored status, and the last has neither
// status nor source. Tests address the items by these ids or by position.
constexpr std::string_view kItems = R"(
- {id: 01JAAAAAAAAAAAAAAAAAAAAAAA, text: Send the deck, status: in_progress}
- {id: 01JBBBBBBBBBBBBBBBBBBBBBBB, text: Book a room, source: manual}
- {id: 01JCCCCCCCCCCCCCCCCCCCCCCC, text: Call finance}
)";

// Each test gets its own vault. The fake clock and the sequence of ids keep the edits
// reproducible.
class ActionItemEdits : public ::testing::Test {
 protected:
  // Notes added with the default items all carry the same item ids, so a second such note creates
  // duplicates. An empty string leaves the action_items key out altogether. The body has no action
  // items section, which lets tests see an edit create one.
  fs::path add_note(const std::string& id, std::string_view items = kItems) {
    const fs::path path = temp.meetings() / "2025" / "03" / ("2025-03-05T1407-" + id + ".md");
    Frontmatter header = testing::note_header(id, "Meeting " + id);
    if (!items.empty()) set_extra_key(header.extra, yaml::Node::string("action_items"), *yaml::parse(items));
    testing::write_and_index(temp.vault(), path, header,
                             "## Summary\n\nShort.\n\n## Transcript\n\nHello there\n");
    return path;
  }

  // Reads the file and not the index, so it shows what was really stored. Each entry must be a
  // valid item because the result is dereferenced unchecked. A missing key gives an empty list.
  std::vector<ActionItem> items_of(const fs::path& path) {
    std::vector<ActionItem> items;
    const Note note = *read_note_file(path);
    if (const yaml::Node* list = find_extra_key(note.frontmatter.extra, "action_items"))
      for (const yaml::Node& entry : list->items()) items.push_back(*ActionItem::from_yaml(entry));
    return items;
  }

  std::string row_status(const std::string& item_id) {
    LockedIndex index = temp.vault().lock_index();
    auto statement =
        Statement::prepare(index->db(), "SELECT status FROM action_items WHERE item_id = '" + item_id + "'");
    if (!statement || !statement->step().value_or(false)) return "<none>";
    return std::string(statement->column_text(0));
  }

  TempVault temp;
  base::FakeClock clock{testing::utc("2025-03-06T09:00:00Z")};
  base::SequenceIdSource ids;
};

TEST_F(ActionItemEdits, SetStatusByIdAcrossTheVault) {
  add_note("other", "");
  const fs::path path = add_note("n1");

  // Setting a status takes the exact lower-case words, although reading a note accepts "Done" as
  // well.
  auto capital = set_action_item_status(temp.vault(), "01JCCCCCCCCCCCCCCCCCCCCCCC", "Done", clock, ids);
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().message(),
            "unknown action item status \"Done\" (expected todo, in_progress, done, cancelled or deferred)");

  // The id is matched without regard to case: given in lower case here, stored in upper case.
  ASSERT_TRUE(
      set_action_item_status(temp.vault(), "01jccccccccccccccccccccccc", "done", clock, ids).has_value());
  const std::vector<ActionItem> items = items_of(path);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].status, ActionStatus::done);
  // A status edit also marks the item as manual, while the items it did not touch stay as they
  // were.
  EXPECT_TRUE(items[2].manual);
  EXPECT_FALSE(items[0].manual);
  const std::string file = testing::read_file(path);
  EXPECT_NE(file.find("- [x] Call finance ^ai-01jccccccccccccccccccccccc\n"), std::string::npos) << file;
  EXPECT_NE(file.find("## Transcript\n\nHello there"), std::string::npos);
  EXPECT_EQ(row_status("01JCCCCCCCCCCCCCCCCCCCCCCC"), "done");

  auto missing = set_action_item_status(temp.vault(), "01JZZZZZZZZZZZZZZZZZZZZZZZ", "todo", clock, ids);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "action item 01JZZZZZZZZZZZZZZZZZZZZZZZ not found");
}

TEST_F(ActionItemEdits, AnIdInTwoNotesIsRefusedAndNothingChanges) {
  // Both notes are made from the default items, so this id exists twice. The edit cannot tell
  // which one is meant and must fail before it writes, which the comparison of the file's full
  // text confirms.
  const fs::path first = add_note("n1");
  add_note("copy");
  const std::string before = testing::read_file(first);
  auto duplicated = set_action_item_status(temp.vault(), "01JAAAAAAAAAAAAAAAAAAAAAAA", "done", clock, ids);
  ASSERT_FALSE(duplicated.has_value());
  EXPECT_EQ(duplicated.error().message(),
            "action item id 01JAAAAAAAAAAAAAAAAAAAAAAA is duplicated (2 matches)");
  EXPECT_EQ(testing::read_file(first), before);
}

TEST_F(ActionItemEdits, RemovesOnlyManualItems) {
  const fs::path path = add_note("n1");
  // Item 0 is not manual. The call succeeds all the same and leaves the list at three items.
  ASSERT_TRUE(remove_manual_action_item(temp.vault(), "n1", 0, clock, ids).has_value());
  EXPECT_EQ(items_of(path).size(), 3u);
  // Still rewritten: the section now exists.
  EXPECT_NE(testing::read_file(path).find("## Action items\n"), std::string::npos);

  // Item 1 is the manual one. After its removal "Call finance" moves up to index 1, so index 2,
  // valid a moment ago, is out of range below.
  ASSERT_TRUE(remove_manual_action_item(temp.vault(), "n1", 1, clock, ids).has_value());
  const std::vector<ActionItem> items = items_of(path);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "Call finance");
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM action_items WHERE note_id = 'n1'"), 2);

  auto out_of_range = remove_manual_action_item(temp.vault(), "n1", 2, clock, ids);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().message(), "action item index 2 out of range for note n1 (2 items)");
  // A note without the action_items key counts as having 0 items, which gives a different error
  // from a note the index does not know.
  add_note("empty", "");
  EXPECT_EQ(remove_manual_action_item(temp.vault(), "empty", 0, clock, ids).error().message(),
            "action item index 0 out of range for note empty (0 items)");
  EXPECT_EQ(remove_manual_action_item(temp.vault(), "gone", 0, clock, ids).error().message(),
            "note gone not found in index");
}

TEST_F(ActionItemEdits, ToggleThroughTheSharedCommit) {
  const fs::path path = add_note("n1");
  // Passes a callback that changes the list in memory; edit_action_items then stores the result in
  // the file and the index.
  auto toggle = [&](bool done) {
    return edit_action_items(
        temp.vault(), "n1",
        [done](std::vector<yaml::Node>& items) -> std::expected<void, VaultError> {
          toggle_action_item(items[0], done);
          return {};
        },
        clock, ids);
  };
  ASSERT_TRUE(toggle(true).has_value());
  // The note has to stay a named variable, because the node reference below points into it.
  const Note ticked = *read_note_file(path);
  const yaml::Node& first = find_extra_key(ticked.frontmatter.extra, "action_items")->items()[0];
  EXPECT_EQ(first.find("status")->as_string(), "done");
  EXPECT_EQ(*yaml::emit(*first.find("done")), "true\n");
  EXPECT_EQ(first.find("source")->as_string(), "manual");

  ASSERT_TRUE(toggle(false).has_value());
  const Note unticked = *read_note_file(path);
  const yaml::Node& back = find_extra_key(unticked.frontmatter.extra, "action_items")->items()[0];
  EXPECT_EQ(back.find("status"), nullptr);
  EXPECT_EQ(back.find("done"), nullptr);
  EXPECT_EQ(row_status("01JAAAAAAAAAAAAAAAAAAAAAAA"), "todo");
}

// Each edit reads the note, changes its list and writes it back. If two edits overlapped, the
// later write would drop the earlier change. Three threads therefore change three different items
// of the same note, and the end state must hold all their updates.
TEST_F(ActionItemEdits, ConcurrentEditsOfOneNoteKeepEveryUpdate) {
  const fs::path path = add_note("n1");
  constexpr int kRounds = 40;
  auto flip = [&](std::string item_id) {
    for (int round = 0; round < kRounds; ++round) {
      // The rounds run from 0 to 39, so the last one is odd and both items must end as cancelled.
      const char* status = round % 2 == 0 ? "deferred" : "cancelled";
      ASSERT_TRUE(set_action_item_status(temp.vault(), item_id, status, clock, ids).has_value());
    }
  };
  std::thread a(flip, "01JAAAAAAAAAAAAAAAAAAAAAAA");
  std::thread c(flip, "01JCCCCCCCCCCCCCCCCCCCCCCC");
  // Meanwhile a counter on the middle item goes up by one per edit.
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(edit_action_items(
                    temp.vault(), "n1",
                    [](std::vector<yaml::Node>& items) -> std::expected<void, VaultError> {
                      // The key is absent at first and counts as 0. One lost update would leave
                      // the final count below 40.
                      const yaml::Node* seen = items[1].find("edits");
                      const std::uint64_t count = seen ? std::get<std::uint64_t>(seen->value()) : 0;
                      set_extra_key(items[1].entries(), yaml::Node::string("edits"),
                                    yaml::Node::unsigned_integer(count + 1));
                      return {};
                    },
                    clock, ids)
                    .has_value());
  }
  // Both threads must have finished before the file is read for the final checks.
  a.join();
  c.join();
  const Note note = *read_note_file(path);
  const yaml::Node& list = *find_extra_key(note.frontmatter.extra, "action_items");
  ASSERT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.items()[0].find("status")->as_string(), "cancelled");
  EXPECT_EQ(list.items()[2].find("status")->as_string(), "cancelled");
  EXPECT_EQ(std::get<std::uint64_t>(list.items()[1].find("edits")->value()), std::uint64_t{kRounds});
}

TEST(TopicEdits, ManualTopicsAndTagLists) {
  // Tags are trimmed, blank ones are dropped, a no-break space included, and of repeats that
  // differ in case the first spelling stays. The sharp s is not folded to "ss", so the last two
  // remain separate and eight inputs give four tags.
  EXPECT_EQ(
      normalize_tags({"Budget", "  budget ", "", "\u00a0", "Hiring", "HIRING", "Stra\u00dfe", "STRASSE"}),
      (std::vector<std::string>{"Budget", "Hiring", "Stra\u00dfe", "STRASSE"}));

  Frontmatter header = testing::note_header("n1", "Meeting");
  set_extra_key(header.extra, yaml::Node::string("calendar"), yaml::Node::string("x"));
  // Entries that are not text, here 7 and [a], are passed over when the topics are read.
  set_extra_key(header.extra, yaml::Node::string("manual_topics"), *yaml::parse("[Budget, 7, [a], Hiring]"));
  set_extra_key(header.extra, yaml::Node::string("speaker_map"), yaml::Node::string("y"));
  EXPECT_EQ(manual_topics_of(header), (std::vector<std::string>{"Budget", "Hiring"}));

  // An existing key is replaced where it stands, so it is still the second one.
  set_manual_topics_key(header, normalize_tags({"Budget", " budget ", "", "Hiring"}));
  EXPECT_EQ(header.extra[1].key.as_string(), "manual_topics");
  EXPECT_EQ(*yaml::emit(header.extra[1].value), "- Budget\n- Hiring\n");

  // An empty list removes the key instead of storing an empty value.
  set_manual_topics_key(header, {});
  EXPECT_EQ(find_extra_key(header.extra, "manual_topics"), nullptr);
  EXPECT_EQ(header.extra[1].key.as_string(), "speaker_map");  // the last key takes the free place
  EXPECT_TRUE(manual_topics_of(header).empty());
}

}  // namespace
}  // namespace kelvanto::vault
