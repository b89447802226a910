/*
 * Checks how a note file is taken apart again. The text is first split at its two fence lines into
 * header and body, then the header is parsed as YAML into the frontmatter. Each stage has its own
 * error kind: Io for a file that cannot be read or is not UTF-8, FrontmatterMissing for absent
 * fences, Yaml for a header that does not parse. Joining is tested as the reverse of splitting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "files_test_support.hpp"
#include "kelvanto/vault/fences.hpp"
#include "kelvanto/vault/note.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;

// The three fields a header cannot do without, as the "missing field" cases below show. The fences
// are left out so that each case can vary them.
const std::string kHeader =
    "id: 01J0000000000000000000000A\n"
    "title: Weekly sync\n"
    "started_at: 2024-05-01T10:00:00Z\n";

// Each test gets its own folder, but every write in it goes to the same note.md and replaces the
// case before.
class NoteFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& contents) {
    fs::path path = dir_ / "note.md";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::expected<Note, VaultError> read(const std::string& contents) {
    return read_note_file(write(contents));
  }

  testing::TempFolder dir_;
};

TEST_F(NoteFile, ReadsHeaderAndBody) {
  fs::path path = write("---\n" + kHeader + "tags: [a]\n---\n# Weekly sync\n\nbody\n");
  auto note = read_note_file(path);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(note->path, path);
  EXPECT_EQ(note->frontmatter.id, "01J0000000000000000000000A");
  EXPECT_EQ(note->frontmatter.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(note->body, "# Weekly sync\n\nbody\n");
}

TEST_F(NoteFile, FindsFencesByTheirTrimmedLine) {
  struct Case {
    std::string contents;
    bool readable;
    std::string body;
  };
  // A fence is a line that is exactly three dashes once trimmed, so "  ---" counts and "----" does
  // not. The opening one must be the very first line: a byte order mark or a blank line before it
  // hides the header. The closing one may end the file without a line break, which leaves an empty
  // body.
  const Case cases[] = {
      {"---  \n" + kHeader + "  ---\nbody", true, "body"},
      {"---\r\n" + kHeader + "---\r\nline\r\n", true, "line\r\n"},
      {"---\n" + kHeader + "---", true, ""},
      {"---\n" + kHeader + "---\n", true, ""},
      {"----\n" + kHeader + "---\n", false, ""},
      {"---\n" + kHeader + "----\nbody\n", false, ""},
      {"\xEF\xBB\xBF---\n" + kHeader + "---\n", false, ""},
      {"\n---\n" + kHeader + "---\n", false, ""},
      {"", false, ""},
      {"---\n" + kHeader, false, ""},
  };
  for (const auto& c : cases) {
    auto note = read(c.contents);
    ASSERT_EQ(note.has_value(), c.readable) << c.contents;
    if (note) {
      EXPECT_EQ(note->body, c.body) << c.contents;
      EXPECT_EQ(note->frontmatter.title, "Weekly sync");
    } else {
      EXPECT_EQ(note.error().kind(), VaultError::Kind::FrontmatterMissing);
      EXPECT_EQ(note.error().message(),
                "note frontmatter missing or malformed in " + (dir_ / "note.md").string());
    }
  }
}

TEST_F(NoteFile, CarriageReturnsAreNotPartOfTheHeader) {
  auto fenced = split_fences("---\r\na: 1\r\nb: 2\r\n---\r\nrest\r\n");
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->header, "a: 1\nb: 2\n");
  EXPECT_EQ(fenced->body, "rest\r\n");
}

TEST(Fences, ALineOfDashesInsideABlockScalarIsNoFence) {
  struct Case {
    std::string text;
    std::string header;  // empty: no header found
  };
  // Dashes indented deeper than the key of an open block scalar are its text and are skipped. In
  // the first case "  ---" lies inside "s: |", so the unindented "---" closes the header. The
  // third case shows that a quoted key with a colon, a tag, an anchor, the "2+" indicators and a
  // trailing comment still leave "|" recognized as a scalar's start.
  const Case cases[] = {
      {"---\ns: |\n  a\n  ---\n  b\n---\nbody", "s: |\n  a\n  ---\n  b\n"},
      {"---\n- k: >-\n    a\n\n    ---\nx: 1\n---\n", "- k: >-\n    a\n\n    ---\nx: 1\n"},
      {"---\n\"a: b\": !t &x |2+ # c\n   ---\n---\n", "\"a: b\": !t &x |2+ # c\n   ---\n"},
      // Not a block scalar: the indented line closes the header as it always did.
      {"---\ns: \"|\"\n  ---\nbody", "s: \"|\"\n"},
      {"---\n# s: |\n  ---\nbody", "# s: |\n"},
      {"---\ns: a |\n  ---\nbody", "s: a |\n"},
      // A line at the key's own indentation ends the scalar.
      {"---\ns: |\n  a\n---\n  ---\n", "s: |\n  a\n"},
      // Without another fence, the first one inside the scalar still closes the header.
      {"---\ns: |\n  a\n  ---\nbody", "s: |\n  a\n"},
  };
  for (const Case& c : cases) {
    const auto fenced = split_fences(c.text);
    ASSERT_TRUE(fenced.has_value()) << c.text;
    EXPECT_EQ(fenced->header, c.header) << c.text;
  }
}

TEST(Fences, AHeaderThatWouldNotSplitBackIsNotJoined) {
  auto joined = join_fences("a: 1\nb: |\n  x\n", "\nbody\n", true);
  ASSERT_TRUE(joined.has_value());
  // The flag turns on \r\n for the fences and the header lines. The body is appended as it is, so
  // its \n stays.
  EXPECT_EQ(*joined, "---\r\na: 1\r\nb: |\r\n  x\r\n---\r\n\nbody\n");
  // Splitting the first header again would stop at the inner "---" and push "b: 2" into the body.
  // The second is no better, as "a: 1" opens no block scalar that could hold the indented dashes.
  for (const char* header : {"a: 1\n---\nb: 2\n", "a: 1\n  ---\nb: 2\n"}) {
    const auto refused = join_fences(header, "body", false);
    ASSERT_FALSE(refused.has_value()) << header;
    EXPECT_EQ(refused.error().kind(), VaultError::Kind::Yaml);
  }
}

TEST_F(NoteFile, ReportsHeaderFailuresAsYaml) {
  // With several fields absent the first one is named: the second case lacks both id and title and
  // reports id. A repeated known field and a repeated unknown key have different messages. "---
  // second" is too long for a fence, so it stays in the header, where YAML takes it as the start
  // of another document.
  const std::pair<std::string, std::string> cases[] = {
      {"---\n---\nbody\n", "yaml: EOF while parsing a value"},
      {"---\nstarted_at: 2024-05-01T10:00:00Z\nnote: x\n---\n", "yaml: missing field `id`"},
      {"---\nid: x\n---\n", "yaml: missing field `title`"},
      {"---\nid: x\ntitle: t\n---\n", "yaml: missing field `started_at`"},
      {"---\n" + kHeader + "title: again\n---\n", "yaml: duplicate field `title`"},
      {"---\n" + kHeader + "x: 1\nx: 2\n---\n", "yaml: duplicate entry with key \"x\""},
      {"---\n" + kHeader + "--- second\n---\n",
       "yaml: deserializing from YAML containing more than one document is not supported"},
      {"---\n- a\n---\n", "yaml: invalid type: sequence, expected struct Frontmatter"},
  };
  for (const auto& [contents, message] : cases) {
    auto note = read(contents);
    ASSERT_FALSE(note.has_value()) << contents;
    EXPECT_EQ(note.error().kind(), VaultError::Kind::Yaml) << contents;
    EXPECT_EQ(note.error().message(), message) << contents;
  }
}

TEST_F(NoteFile, UnreadableFilesAreIo) {
  auto missing = read_note_file(dir_ / "absent.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");

  // The bad bytes are in the body, so the whole file must be valid UTF-8, not just the header.
  auto binary = read("---\n" + kHeader + "---\n\xFF\xFE");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().message(), "io: stream did not contain valid UTF-8");

  // The explicit length 12 keeps the NUL inside the string. A system call would stop at it and see
  // only "note.md", a different file.
  auto nul = read_note_file(fs::path(std::string("note.md\0.txt", 12)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), VaultError::Kind::Io);
}

}  // namespace
}  // namespace kelvanto::vault
