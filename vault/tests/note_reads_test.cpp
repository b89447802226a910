#include "kelvanto/vault/note_reads.hpp"

#include <gtest/gtest.h>

namespace kelvanto::vault {
namespace {

namespace yaml = base::yaml;

TEST(NoteReads, ManualNotesOfABody) {
  struct Case {
    std::string body;
    std::optional<std::string> notes;
  };
  const Case cases[] = {
      {"## Summary\n\n## My notes\n\n  first line\n\nsecond \n\n## Action items\n",
       "  first line\n\nsecond "},
      {"## My notes\r\n\r\nwindows\r\n\r\n## Transcript\r\n", "windows"},
      {"## My notes\n\n\n\n## Action items\n- x\n", std::nullopt},
      {"## My notes", std::nullopt},
      {"## My notes\n\n   \n## Decisions\n", "   "},
      {"## Summary\n\nno section\n", std::nullopt},
      {"## My notes\n\nlast\n", "last"},
      {"## My notes and more\nx\n", " and more\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(manual_notes_of(c.body), c.notes) << c.body;
}

Frontmatter header(std::string title) {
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
  Frontmatter fm = header("Recording \u00b7 Mar 5, 2025 at 2:07 PM");
  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e1"), "  Budget review "));
  EXPECT_EQ(fm.title, "Budget review");
  ASSERT_EQ(fm.extra.size(), 3u);
  EXPECT_EQ(fm.extra[2].key.as_string(), "calendar");

  EXPECT_FALSE(apply_note_calendar(fm, calendar_value("e1"), "Budget review"));
  // A title the user chose is kept.
  EXPECT_FALSE(apply_note_calendar(fm, calendar_value("e1"), "Other event"));
  EXPECT_EQ(fm.title, "Budget review");

  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e2"), std::nullopt));
  EXPECT_EQ(fm.extra[2].value, calendar_value("e2"));
  EXPECT_EQ(fm.extra.size(), 3u);
}

TEST(NoteReads, BlankEventTitleNeverReplacesAPlaceholder) {
  Frontmatter fm = header("Untitled");
  EXPECT_TRUE(apply_note_calendar(fm, calendar_value("e1"), " \t "));
  EXPECT_EQ(fm.title, "Untitled");
}

TEST(NoteReads, ClearingTheCalendarSwapsTheLastKeyIntoItsPlace) {
  Frontmatter fm = header("Weekly");
  fm.extra.insert(fm.extra.begin(), {yaml::Node::string("calendar"), calendar_value("e1")});
  EXPECT_TRUE(apply_note_calendar(fm, std::nullopt, "Ignored title"));
  ASSERT_EQ(fm.extra.size(), 2u);
  EXPECT_EQ(fm.extra[0].key.as_string(), "b");
  EXPECT_EQ(fm.extra[1].key.as_string(), "a");
  EXPECT_EQ(fm.title, "Weekly");
  // Nothing to clear: no change, even with an event title.
  Frontmatter untouched = header("Recording");
  EXPECT_FALSE(apply_note_calendar(untouched, std::nullopt, "Event"));
  EXPECT_EQ(untouched.title, "Recording");
}

}  // namespace
}  // namespace kelvanto::vault
