/*
 * Checks reading notes by id and linking them to a calendar event. The first tests call the
 * helpers on a body or a header in memory. The fixture tests then go through a real vault, where
 * an id is looked up in the index and the row leads to the file. A calendar change is applied to
 * the header first, and its result decides whether the file is rewritten and the index updated or
 * both are left alone.
 */
#include "kelvanto/vault/note_reads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "index_test_support.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace yaml = base::yaml;

TEST(NoteReads, ManualNotesOfABody) {
  struct Case {
    std::string body;
    std::optional<std::string> notes;
  };
  // The section runs from the exact heading line to the next "## " heading or the end of the body.
  // Empty lines at both ends are removed, but spaces are text: "  first line" keeps its
  // indentation and a line of three spaces comes back as "   ". A section with only empty lines
  // gives no value, the same as a missing section.
  const Case cases[] = {
      {"## Summary\n\n## My notes\n\n  first line\n\nsecond \n\n## Action items\n",
       "  first line\n\nsecond "},
      {"## My notes\r\n\r\nwindows\r\n\r\n## Transcript\r\n", "windows"},
      {"## My notes\n\n\n\n## Action items\n- x\n", std::nullopt},
      {"## My notes", std::nullopt},
      {"## My notes\n\n   \n## Decisions\n", "   "},
      {"## Summary\n\nno section\n", std::nullopt},
      {"## My notes\n\nlast\n", "last"},
      {"## My notes and more\nx\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manual_notes_of(c.body), c.notes) << c.body;
}

Frontmatter titled_header(std::string title) {
  Frontmatter fm;
  fm.id = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";
  fm.title = std::move(title);
  fm.extra.push_back({yaml::Node::string("a"), yaml::Node::string("1")});
  fm.extra.push_back({yaml::Node::string("b"), yaml::Node::string("2")});
  return fm;
}

yaml::Node calendar_value(std::string event_id) {
  return yaml::Node::mapping({{yaml::Node::string("event_id"), yaml::Node::string(std::move(event_id))},
                              {yaml::Node::string("source"), yaml::Node::string("google")}});
}

TEST(NoteReads, CalendarKeyIsSetInPlaceAndEqualValuesChangeNothing) {
  Frontmatter fm = titled_header("Recording \u00b7 Mar 5, 2025 at 2:07 PM");
  // The recording title is a placeholder, so the event title replaces it, trimmed. The new key
  // goes behind "a" and "b", to index 2.
  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e1"), "  Budget review "));
  EXPECT_EQ(fm.title, "Budget review");
  ASSERT_EQ(fm.extra.size(), 3u);
  EXPECT_EQ(fm.extra[2].key.as_string(), "calendar");

  // Value and title are both the same already, so the result is false. That is what lets the vault
  // skip a write.
  EXPECT_FALSE(apply_note_calendar(fm, calendar_value("e1"), "Budget review"));
  // A title the user chose is kept.
  EXPECT_FALSE(apply_note_calendar(fm, calendar_value("e1"), "Other event"));
  EXPECT_EQ(fm.title, "Budget review");

  // The new value takes the old one's place at index 2 and is not appended, so the header still
  // has three extra keys.
  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e2"), std::nullopt));
  EXPECT_EQ(fm.extra[2].value, calendar_value("e2"));
  EXPECT_EQ(fm.extra.size(), 3u);
}

TEST(NoteReads, BlankEventTitleNeverReplacesAPlaceholder) {
  Frontmatter fm = titled_header("Untitled");
  // The result is true because of the new key alone. The event title trims to nothing and so
  // cannot stand in for "Untitled".
  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e1"), " \t "));
  EXPECT_EQ(fm.title, "Untitled");
}

TEST(NoteReads, ClearingTheCalendarLeavesTheOtherKeysInOrder) {
  Frontmatter fm = titled_header("Weekly");
  // The key goes in front of the others, so removing it has to shift both without changing their
  // order.
  fm.extra.insert(fm.extra.begin(), {yaml::Node::string("calendar"), calendar_value("e1")});
  EXPECT_TRUE(apply_note_calendar(fm, std::nullopt, "Ignored title"));
  ASSERT_EQ(fm.extra.size(), 2u);
  EXPECT_EQ(fm.extra[0].key.as_string(), "a");
  EXPECT_EQ(fm.extra[1].key.as_string(), "b");
  EXPECT_EQ(fm.title, "Weekly");
  // Nothing to clear: no change, even with an event title.
  Frontmatter untouched = titled_header("Recording");
  EXPECT_FALSE(apply_note_calendar(untouched, std::nullopt, "Event"));
  EXPECT_EQ(untouched.title, "Recording");
}

namespace fs = std::filesystem;

class VaultNoteReads : public ::testing::Test {
 protected:
  Vault& vault() { return temp_.vault(); }

  // A meeting note with the given title and My-notes text, written and indexed.
  fs::path add_note(const std::string& id, const std::string& title, const std::string& my_notes) {
    Frontmatter fm;
    fm.id = id;
    fm.title = title;
    fm.started_at = *base::parse_rfc3339("2025-03-05T14:07:09Z");
    // These two extra keys are the ones that must be left once the calendar has been cleared.
    fm.extra.push_back({yaml::Node::string("processing_status"), yaml::Node::string("transcribed")});
    fm.extra.push_back({yaml::Node::string("summary"), yaml::Node::string("S")});
    const fs::path path = vault().root() / "meetings" / (id + ".md");
    const std::string body = "\n## Summary\n\nS\n\n## My notes\n\n" + my_notes +
                             "\n\n## Action items\n\n## Transcript\n\n> [00:00:01] A: hello\n";
    // The helper returns a path, and the ASSERT macros work only in functions returning void, so
    // failures are recorded with EXPECT.
    EXPECT_TRUE(write_note_file(path, fm, body).has_value());
    // The file alone is not enough, as notes are found by id through the index.
    EXPECT_TRUE(index_note(vault(), path, fm, body, "> [00:00:01] A: hello").has_value());
    return path;
  }

  testing::TempVault temp_;
};

TEST_F(VaultNoteReads, ReadsByIdAndUnknownIdsAreNotFound) {
  const fs::path path = add_note("01JNMQ5X2V8K4N6P7Q8R9S0T1V", "Weekly", "  indented\n\nmore");
  auto note = read_note(vault(), "01JNMQ5X2V8K4N6P7Q8R9S0T1V");
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(note->path, path);
  EXPECT_EQ(note->frontmatter.title, "Weekly");
  EXPECT_EQ(read_manual_notes(vault(), "01JNMQ5X2V8K4N6P7Q8R9S0T1V").value(), "  indented\n\nmore");

  // Together with the blank lines of the template, the section holds several empty lines around
  // one line of two spaces. Only that line remains.
  add_note("01JNMQ5X2V8K4N6P7Q8R9S0T1W", "Blank", "\n  \n");
  EXPECT_EQ(read_manual_notes(vault(), "01JNMQ5X2V8K4N6P7Q8R9S0T1W").value(), "  ");
  // An empty section is a success that holds no text. Only an unknown id, as below, is an error.
  add_note("01JNMQ5X2V8K4N6P7Q8R9S0T1X", "Empty", "\n\n");
  EXPECT_EQ(read_manual_notes(vault(), "01JNMQ5X2V8K4N6P7Q8R9S0T1X").value(), std::nullopt);

  auto missing = read_note(vault(), "01ABSENT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "note 01ABSENT not found in index");
  EXPECT_EQ(read_manual_notes(vault(), "01ABSENT").error().kind(), VaultError::Kind::NoteNotFound);
  EXPECT_EQ(set_note_calendar(vault(), "01ABSENT", calendar_value("e"), std::nullopt).error().kind(),
            VaultError::Kind::NoteNotFound);
}

TEST_F(VaultNoteReads, CalendarTitleAndUnchangedNotesStayUntouched) {
  const std::string id = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";
  const fs::path path = add_note(id, "Recording \u00b7 Mar 5, 2025 at 2:07 PM", "mine");

  auto changed = set_note_calendar(vault(), id, calendar_value("e1"), "Budget review");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(*changed);
  auto note = read_note_file(path);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->frontmatter.title, "Budget review");
  EXPECT_EQ(*find_extra_key(note->frontmatter.extra, "calendar"), calendar_value("e1"));
  EXPECT_EQ(manual_notes_of(note->body), "mine");
  // The index row must follow the new title too, or a lookup would still show the old one.
  EXPECT_EQ(vault().lock_index()->get_note(id).value()->title, "Budget review");

  // A header comment survives only as long as nothing rewrites the file.
  std::string text = testing::read_file(path);
  // Offset 4 is just behind the opening "---\n", so the text becomes the first header line, a YAML
  // comment that parsing drops.
  text.insert(4, "# untouched\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The calendar value is equal and "Budget review" is no placeholder, so nothing changes and no
  // write happens. Any rewrite would lose the comment, which the byte comparison would show.
  EXPECT_FALSE(set_note_calendar(vault(), id, calendar_value("e1"), "Another title").value());
  EXPECT_EQ(testing::read_file(path), text);

  // Removing the key is a real change: the header is rendered anew from its parsed fields, and the
  // comment is gone afterwards.
  EXPECT_TRUE(set_note_calendar(vault(), id, std::nullopt, std::nullopt).value());
  note = read_note_file(path);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(testing::read_file(path).find("# untouched"), std::string::npos);
  EXPECT_EQ(find_extra_key(note->frontmatter.extra, "calendar"), nullptr);
  EXPECT_EQ(note->frontmatter.extra.size(), 2u);
  EXPECT_EQ(note->frontmatter.title, "Budget review");

  // Clearing an absent key changes nothing, whatever the event title.
  text = testing::read_file(path);
  EXPECT_FALSE(set_note_calendar(vault(), id, std::nullopt, "Title").value());
  EXPECT_EQ(testing::read_file(path), text);
}

}  // namespace
}  // namespace kelvanto::vault
