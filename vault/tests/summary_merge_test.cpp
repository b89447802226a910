/*
 * Covers what happens to a note's action items: rendering them as a Markdown section, filling in
 * their identity, changing their status, and merging a newly generated summary into a note that
 * already exists. The merge tests store a note in a temporary vault, merge into it and read the
 * file back, so they check what reached the disk. A fake clock and a sequence of ids make the
 * expected timestamps and new ids exact.
 */
#include "kelvanto/vault/summary_merge.hpp"

#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/note.hpp"
#include "writers_test_support.hpp"
#include "yaml_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace yaml = base::yaml;
namespace fs = std::filesystem;
using testing::TempVault;
using testing::utc;

using testing::emitted;
using testing::parse;

// Seven entries give five lines, because blank text and a bare string render nothing. Text is
// trimmed, a blank owner is left out, and done: true ticks the box even without a status. An open
// item shows its status under the canonical name, so wip reads "in progress" and on hold reads
// "deferred". Only an item with an id gets an anchor, in lower case.
TEST(ActionItemsSection, RendersEachStatusOwnerDueAndAnchor) {
  const yaml::Node items = parse(
      "- {id: 01JABCDEFGHJKMNPQRSTVWXYZ0, text: '  Send deck ', owner: Ana, due: Friday, status: Done}\n"
      "- {id: X1, text: Draft plan, status: wip}\n"
      "- {text: Book room, done: true}\n"
      "- {text: Call vendor, status: on hold, owner: '  '}\n"
      "- {text: Old idea, status: dropped}\n"
      "- {text: '   '}\n"
      "- plain text entry\n");
  EXPECT_EQ(render_action_items_section("## Summary\n\nShort.\n", &items),
            "## Summary\n\nShort.\n\n## Action items\n\n"
            "- [x] Send deck \u2014 Ana (due Friday) ^ai-01jabcdefghjkmnpqrstvwxyz0\n"
            "- [ ] Draft plan (in progress) ^ai-x1\n"
            "- [x] Book room\n"
            "- [ ] Call vendor (deferred)\n"
            "- [ ] Old idea (cancelled)\n\n");
}

// Without items no section is added, but one that is already there stays and gets the placeholder
// line. With items the section is replaced in place, or else put before the transcript, or else
// appended.
TEST(ActionItemsSection, PlacementAndEmptyLists) {
  const yaml::Node none = parse("[]");
  const yaml::Node one = parse("- {text: Ship it}");
  struct Case {
    const char* base;
    const yaml::Node* items;
    const char* expected;
  };
  // A heading counts only at the start of a line: the indented "## not a heading" is part of the
  // stale section and is replaced with it.
  const Case cases[] = {
      // No items and no section: untouched, whatever the base looks like.
      {"## Summary\n\nText", nullptr, "## Summary\n\nText"},
      {"## Summary\n\nText", &none, "## Summary\n\nText"},
      // The section alone, without items, says so.
      {"## Action items\n\n- [ ] old\n## Decisions\n\n- x\n", &none,
       "## Action items\n\n- [ ] _None captured._\n\n## Decisions\n\n- x\n"},
      // Replaced up to the next line that starts a section.
      {"Intro\n## Action items\nstale\n  ## not a heading\n## Transcript\n\nhi\n", &one,
       "Intro\n## Action items\n\n- [ ] Ship it\n\n## Transcript\n\nhi\n"},
      // Inserted before the transcript, after an empty line.
      {"## Summary\n\nS.\n## Transcript\n\nhi\n", &one,
       "## Summary\n\nS.\n\n## Action items\n\n- [ ] Ship it\n\n## Transcript\n\nhi\n"},
      // Appended; an empty base gets no padding.
      {"Summary text", &one, "Summary text\n\n## Action items\n\n- [ ] Ship it\n\n"},
      {"", &one, "## Action items\n\n- [ ] Ship it\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_action_items_section(c.base, c.items), c.expected) << c.base;
}

// The scalar text under `name`, "<absent>" when the key is missing.
std::string field(const yaml::Node& item, std::string_view name) {
  const yaml::Node* value = item.find(name);
  return value == nullptr ? "<absent>" : value->text();
}

// The list is changed in place. The blank item and the bare string are removed, which takes seven
// entries to five, and the others keep their order.
TEST(NormalizeActionItems, FillsIdentityAndCanonicalStatus) {
  // The two listed ids go to the first two items that need one, Fresh and Unknown word. After that
  // the source makes up its own, so for later items only the length can be checked.
  base::SequenceIdSource ids({"01JNEWID00000000000000000A", "01JNEWID00000000000000000B"});
  std::vector<yaml::Node> items =
      parse(
          "- {text: Keep, id: 01JOLD, status: Done}\n"
          "- {text: Fresh, status: wip}\n"
          "- {text: Unknown word, status: someday, done: true}\n"
          "- {text: Ticked, done: true, created: 7, source_meeting: OTHER}\n"
          "- {text: '  '}\n"
          "- just a string\n"
          "- {id: '', text: Blank id, status: In-Progress, created: '2024-01-01T00:00:00Z'}\n")
          .items();
  normalize_action_items(items, "NOTE1", utc("2025-03-05T14:07:09.5Z"), ids);
  ASSERT_EQ(items.size(), 5u);

  struct Expected {
    const char* id;
    const char* created;
    const char* source_meeting;
    const char* status;
    const char* done;
  };
  // The created time is filled in only along with a new id: Keep has an id and stays without one.
  // Ticked has the number 7 there, which is replaced, while the text timestamp of Blank id is
  // kept. The unknown status "someday" is removed, and its done flag goes with it instead of
  // marking the item done.
  const Expected expected[] = {
      {"01JOLD", "<absent>", "NOTE1", "done", "true"},
      {"01JNEWID00000000000000000A", "2025-03-05T14:07:09.500+00:00", "NOTE1", "in_progress", "<absent>"},
      {"01JNEWID00000000000000000B", "2025-03-05T14:07:09.500+00:00", "NOTE1", "<absent>", "<absent>"},
      {"<generated>", "2025-03-05T14:07:09.500+00:00", "OTHER", "done", "true"},
      {"<generated>", "2024-01-01T00:00:00Z", "NOTE1", "in_progress", "<absent>"},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(field(items[i], "text"));
    if (std::string_view(expected[i].id) == "<generated>") {
      EXPECT_EQ(field(items[i], "id").size(), 26u);
    } else {
      EXPECT_EQ(field(items[i], "id"), expected[i].id);
    }
    EXPECT_EQ(field(items[i], "created"), expected[i].created);
    EXPECT_EQ(field(items[i], "source_meeting"), expected[i].source_meeting);
    EXPECT_EQ(field(items[i], "status"), expected[i].status);
    EXPECT_EQ(field(items[i], "done"), expected[i].done);
  }
}

// An open item is stored as neither key, done as both, and another status as the status key alone.
// The return value says whether the item changed, so repeating a call gives false.
TEST(SetActionItemStatusValue, ReportsWhetherTheItemChanged) {
  yaml::Node item = parse("{text: A, status: todo, done: false}");
  EXPECT_TRUE(set_action_item_status_value(item, ActionStatus::todo));  // both keys go
  EXPECT_EQ(emitted(item), "text: A\n");
  EXPECT_FALSE(set_action_item_status_value(item, ActionStatus::todo));
  EXPECT_TRUE(set_action_item_status_value(item, ActionStatus::done));
  EXPECT_EQ(emitted(item), "text: A\nstatus: done\ndone: true\n");
  EXPECT_FALSE(set_action_item_status_value(item, ActionStatus::done));
  // Leaving done must also remove the done key, or the item would still read as ticked.
  EXPECT_TRUE(set_action_item_status_value(item, ActionStatus::deferred));
  EXPECT_EQ(emitted(item), "text: A\nstatus: deferred\n");
}

// The accented capital stays as it is, since only A to Z are lowered.
TEST(ActionItemAnchor, TrimsAndLowerCasesAsciiOnly) {
  EXPECT_EQ(action_item_anchor(" 01JABC\u00C9 "), "^ai-01jabc\u00C9");
}

// A vault with one note holding generated items, a user's notes and a transcript.
class MergeGenerated : public ::testing::Test {
 protected:
  static constexpr const char* kNoteId = "01JNOTE0000000000000000000";

  // The three items carry different things to lose: A a creation time, another source meeting and
  // topics, B and C a due text with its resolved date. The calendar key is outside what a summary
  // generates and must survive, while the old decisions are generated content and must not.
  void SetUp() override {
    Frontmatter header = testing::note_header(kNoteId, "Weekly sync");
    header.participants = {"Old Person"};
    header.tags = {"old"};
    set_extra_key(header.extra, yaml::Node::string("summary"), yaml::Node::string("old summary"));
    set_extra_key(header.extra, yaml::Node::string("action_items"), parse(R"(
- {id: ID-A, text: Send the deck, created: '2025-01-01T00:00:00+00:00', source_meeting: M0, topics: [sales]}
- {id: ID-B, text: Book the room, due: Friday, due_date: '2025-03-07'}
- {id: ID-C, text: Call the vendor, due: Monday, due_date: '2025-03-10'}
)"));
    set_extra_key(header.extra, yaml::Node::string("decisions"), parse("[{text: Old decision}]"));
    set_extra_key(header.extra, yaml::Node::string("calendar"), yaml::Node::string("kept"));
    // The body mixes sections to be replaced, Summary and Action items, with those to be kept, My
    // notes and Transcript. The blank lines and indentation in My notes show whether it is copied
    // unchanged.
    testing::write_and_index(vault_.vault(), path_, header,
                             "\n## Summary\n\nOld.\n\n## My notes\n\nMine\n\n  indented\n\n"
                             "## Action items\n\n- [ ] stale\n\n## Transcript\n\n> [00:00:01] A: hello\n");
  }

  // Merges a fixed new summary with the given items and returns the note as read back from disk.
  // With with_items false the action_items key is missing altogether, which is a different case
  // from an empty list.
  Note merge(std::string_view items_yaml, bool with_items = true) {
    ExtraMap extra;
    extra.push_back({yaml::Node::string("summary"), yaml::Node::string("new summary")});
    if (with_items) extra.push_back({yaml::Node::string("action_items"), parse(items_yaml)});
    auto row = merge_generated_into_note(vault_.vault(), kNoteId, {"Ana Lima"}, {"budget"}, extra,
                                         "## Summary\n\nNew.\n", clock_, ids_);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
    return *read_note_file(path_);
  }

  // Returns a copy, so the items stay valid when the note passed in was a temporary.
  static std::vector<yaml::Node> items_of(const Note& note) {
    const yaml::Node* items = find_extra_key(note.frontmatter.extra, "action_items");
    return items != nullptr ? items->items() : std::vector<yaml::Node>{};
  }

  TempVault vault_;
  // Built from vault_, which must stay declared before it, because members are initialised in
  // declaration order.
  fs::path path_ = vault_.meetings() / "2025/03/2025-03-05T1407-weekly-sync.md";
  base::FakeClock clock_{utc("2025-03-06T09:00:00Z")};
  base::SequenceIdSource ids_;
};

// Items are paired with stored ones by text, ignoring case and spacing, and not by position: the
// vendor item moves from last to first and is still ID-C. Fields the new item lacks, such as
// created and topics, come from the stored one.
TEST_F(MergeGenerated, ReorderedAndRespacedItemsKeepTheirIdentity) {
  const Note note = merge(R"(
- {text: call  the VENDOR, due: Monday}
- {text: Send the deck}
- {text: Book the room, due: Friday}
)");
  const std::vector<yaml::Node> items = items_of(note);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(field(items[0], "id"), "ID-C");
  // The due text is still Monday, so the date worked out for it still holds.
  EXPECT_EQ(field(items[0], "due_date"), "2025-03-10");
  EXPECT_EQ(field(items[0], "source"), "manual");  // the wording changed
  EXPECT_EQ(field(items[1], "id"), "ID-A");
  EXPECT_EQ(field(items[1], "created"), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(field(items[1], "source_meeting"), "M0");
  EXPECT_EQ(emitted(*items[1].find("topics")), "- sales\n");
  // The text is exactly the stored one and nothing else differs, so the item is not marked as
  // manual.
  EXPECT_EQ(field(items[1], "source"), "<absent>");
  EXPECT_EQ(field(items[2], "id"), "ID-B");
  EXPECT_EQ(field(items[2], "source"), "<absent>");
}

// An item whose text matches nothing takes over the stored item at its own position if no other
// item has claimed it. The bigger room is second, as ID-B was, and ID-B's text is not among the
// new items, so it counts as a rewording.
TEST_F(MergeGenerated, RewordedItemKeepsItsPlaceAndANewDueDropsTheDate) {
  const Note note = merge(R"(
- {text: Send the deck}
- {text: Reserve a bigger room, due: Friday}
- {text: Call the vendor, due: Tuesday}
- {text: Brand new}
)");
  const std::vector<yaml::Node> items = items_of(note);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(field(items[1], "id"), "ID-B");
  EXPECT_EQ(field(items[1], "source"), "manual");
  EXPECT_EQ(field(items[1], "due_date"), "2025-03-07");
  EXPECT_EQ(field(items[2], "id"), "ID-C");
  // The due text went from Monday to Tuesday, so the stored date of March 10 no longer belongs to
  // it and is dropped, while the id stays.
  EXPECT_EQ(field(items[2], "due_date"), "<absent>");
  // There is no fourth stored item to inherit from, so this one is new: it takes the first id from
  // the source and the fake clock's time.
  EXPECT_EQ(field(items[3], "id"), testing::sequence_id(1));
  EXPECT_EQ(field(items[3], "source"), "manual");
  EXPECT_EQ(field(items[3], "created"), "2025-03-06T09:00:00+00:00");
}

// The incoming list decides what exists, so ID-B and ID-C are gone. The text is unchanged here,
// and the new status alone is enough to mark the item as manual.
TEST_F(MergeGenerated, HeaderAndBodyAreRebuiltAroundTheUsersNotesAndTranscript) {
  const Note note = merge("- {text: Send the deck, status: Done}");
  EXPECT_EQ(note.frontmatter.participants, std::vector<std::string>{"Ana Lima"});
  EXPECT_EQ(note.frontmatter.tags, std::vector<std::string>{"budget"});
  // The merged item has the incoming keys first and the inherited ones after them. In the header
  // the generated keys come before the kept calendar key, and the old decisions are absent because
  // the merge brought none.
  EXPECT_EQ(emitted(yaml::Node::mapping(note.frontmatter.extra)),
            "summary: new summary\n"
            "action_items:\n"
            "- text: Send the deck\n  status: done\n  id: ID-A\n  created: '2025-01-01T00:00:00+00:00'\n"
            "  source_meeting: M0\n  topics:\n  - sales\n  source: manual\n  done: true\n"
            "calendar: kept\n");
  // The order of the stored sections is kept: the new summary goes in front, My notes is carried
  // over with its indentation, and the action items are rendered from the merged header and not
  // from the stale list.
  EXPECT_EQ(note.body,
            "## Summary\n\nNew.\n\n## My notes\n\nMine\n\n  indented\n\n"
            "## Action items\n\n- [x] Send the deck ^ai-id-a\n\n"
            "## Transcript\n\n> [00:00:01] A: hello\n");
}

// An empty list is stored as an empty list, while a missing key removes the stored one. The second
// merge runs on the note the first one left behind.
TEST_F(MergeGenerated, MissingOrEmptyIncomingLists) {
  Note note = merge("[]");
  ASSERT_NE(find_extra_key(note.frontmatter.extra, "action_items"), nullptr);
  EXPECT_EQ(emitted(*find_extra_key(note.frontmatter.extra, "action_items")), "[]\n");
  EXPECT_EQ(find_extra_key(note.frontmatter.extra, "decisions"), nullptr);

  note = merge("", false);
  EXPECT_EQ(find_extra_key(note.frontmatter.extra, "action_items"), nullptr);
  // The summary has no section of its own and there are no items: none is added.
  EXPECT_EQ(note.body.find("## Action items"), std::string::npos);
}

// A generated list stands for the items it could have written: a person's plain string, a number
// and a mapping without text stay where they were, and no generated item takes their place.
TEST_F(MergeGenerated, EntriesTheProgramDoesNotModelStayInPlace) {
  Note stored = *read_note_file(path_);
  set_extra_key(stored.frontmatter.extra, yaml::Node::string("action_items"), parse(R"(
- {id: ID-A, text: Send the deck}
- Call Bob about the budget
- 42
- {owner: Bo}
- {id: ID-C, text: Call the vendor}
)"));
  testing::write_and_index(vault_.vault(), path_, stored.frontmatter, stored.body);

  // The deck and the vendor match by text. "Brand new" sits at position 1, where the stored list
  // has a person's string, so it inherits nothing and gets a new id. The three foreign entries
  // keep their places behind the deck, and the list grows to six.
  const Note note = merge("[{text: Send the deck}, {text: Brand new}, {text: Call the vendor}]");
  const std::vector<yaml::Node> items = items_of(note);
  ASSERT_EQ(items.size(), 6u) << emitted(yaml::Node::sequence(items));
  EXPECT_EQ(field(items[0], "id"), "ID-A");
  EXPECT_EQ(emitted(items[1]), "Call Bob about the budget\n");
  EXPECT_EQ(emitted(items[2]), "42\n");
  EXPECT_EQ(emitted(items[3]), "owner: Bo\n");
  EXPECT_EQ(field(items[4], "text"), "Brand new");
  EXPECT_EQ(field(items[4], "id"), testing::sequence_id(1));
  EXPECT_EQ(field(items[5], "id"), "ID-C");

  // Even with no generated items left, they stay.
  EXPECT_EQ(emitted(yaml::Node::sequence(items_of(merge("[]")))),
            "- Call Bob about the budget\n- 42\n- owner: Bo\n");
}

// The id is looked up in the index before anything is written, so an unknown one is an error and
// no note is created for it.
TEST_F(MergeGenerated, UnknownNoteIsNotFound) {
  auto row = merge_generated_into_note(vault_.vault(), "01JMISSING", {}, {}, {}, "", clock_, ids_);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "note 01JMISSING not found in index");
}

// Clearing the flag removes the key instead of writing false, so a note that is not degraded has
// no trace of it in its header.
TEST_F(MergeGenerated, SummaryDegradedFlagIsSetAndClearedWithoutReindexing) {
  ASSERT_TRUE(set_summary_degraded(vault_.vault(), kNoteId, true).has_value());
  EXPECT_EQ(emitted(*find_extra_key(read_note_file(path_)->frontmatter.extra, "summary_degraded")), "true\n");
  ASSERT_TRUE(set_summary_degraded(vault_.vault(), kNoteId, false).has_value());
  const std::string cleared = testing::read_file(path_);
  EXPECT_EQ(cleared.find("summary_degraded"), std::string::npos);

  // Clearing again rewrites the same bytes.
  const auto before = fs::last_write_time(path_);
  ASSERT_TRUE(set_summary_degraded(vault_.vault(), kNoteId, false).has_value());
  EXPECT_EQ(testing::read_file(path_), cleared);
  // Equal times are allowed: the test asks for the same bytes, not for proof that a write took
  // place.
  EXPECT_GE(fs::last_write_time(path_), before);

  EXPECT_EQ(set_summary_degraded(vault_.vault(), "01JMISSING", true).error().kind(),
            VaultError::Kind::NoteNotFound);
}

}  // namespace
}  // namespace kelvanto::vault
