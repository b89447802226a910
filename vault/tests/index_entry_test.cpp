/*
 * Checks how a note's header and body become index columns: the transcript section, the one-line
 * summary, the speaker count and the whole derived row. The first three tests run tables of input
 * and expected result, with with_extra turning YAML text into header keys where a header matters.
 * The last test needs a real file in a temporary vault, because size and modification time come
 * from the disk and not from the arguments.
 */
#include "kelvanto/vault/index_entry.hpp"

#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/yaml.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::note_header;
namespace yaml = base::yaml;

// Moves the entries of a YAML mapping into the extra keys of a fixed header, in their order; "{}"
// adds none.
Frontmatter with_extra(std::string_view yaml_text) {
  Frontmatter header = note_header("01JNMQ5X2V8K4N6P7Q8R9S0T1V", "Weekly");
  auto node = yaml::parse(yaml_text);
  EXPECT_TRUE(node) << yaml_text;
  for (yaml::Entry& entry : node->entries()) header.extra.push_back(std::move(entry));
  return header;
}

TEST(IndexEntry, TranscriptSection) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  // The heading must fill its line, a CRLF ending included. Blank space around the text is cut
  // while inner line breaks stay, and a section of blanks alone counts as absent.
  const Case cases[] = {
      {"## Summary\n\nx\n", std::nullopt},
      {"## Transcript\n\n> [00:00:01] Ann: hi\n", "> [00:00:01] Ann: hi"},
      {"## Transcript\r\n\r\nline one\nline two  \n\n", "line one\nline two"},
      {"## Transcript\n\n  \n", std::nullopt},
      // Only the heading line itself is the section.
      {"see ## Transcript elsewhere", std::nullopt},
      {"## Transcript notes\n\nx\n", std::nullopt},
      {"## Transcript\n\n_Transcript is being generated\u2026_\n", "_Transcript is being generated\u2026_"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_transcript_section(c.body), c.expected) << c.body;
}

TEST(IndexEntry, SummaryLine) {
  const std::string long_sentence(300, 'a');
  // The limit is 240 characters, not bytes: 240 pass unchanged, while 300 become 239 plus an
  // ellipsis, which is one character but three bytes in UTF-8.
  const std::string exact(240, 'b');
  struct Case {
    std::string extra;
    std::string body;
    std::optional<std::string> expected;
  };
  // The dot inside 2.5 does not end the sentence. A header summary wins over the body only if it
  // is real text: the number 42 and an underscored placeholder both fall back to the body.
  const Case cases[] = {
      {"{}", "## Summary\n\nFirst one. Second one.\n", "First one."},
      {"{}", "## Summary\n\nVersion 2.5 ships today! Then more.\n", "Version 2.5 ships today!"},
      {"{}", "## Summary\n\nline one\n  line   two\n\nnext paragraph\n", "line one line two"},
      {"{}", "## Summary\n\n_Add a short summary here._\n", std::nullopt},
      {"{}", "no summary heading\n", std::nullopt},
      {"{}", "## Summary\n\n## My notes\n\ntext\n", std::nullopt},
      {"summary: Header wins. Really.", "## Summary\n\nBody text.\n", "Header wins."},
      {"summary: _placeholder_", "## Summary\n\nBody text.\n", "Body text."},
      {"summary: 42", "## Summary\n\nBody text.\n", "Body text."},
      {"{}", "## Summary\n\n" + long_sentence + "\n", std::string(239, 'a') + "\u2026"},
      {"{}", "## Summary\n\n" + exact + "\n", exact},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary_line_of(with_extra(c.extra), c.body), c.expected) << c.extra << " | " << c.body;
  }
}

TEST(IndexEntry, SpeakerCount) {
  const std::string three_labelled = "> [00:00:01] Ann: a\n> [00:00:02] Bob: b\n> [00:00:03] Ann: c\n";
  struct Case {
    std::string extra;
    std::string transcript;
    std::optional<std::uint32_t> expected;
  };
  // Enough of the quoted lines must carry a label: 3 of 4 gives a count, 3 of 5 gives none. A
  // positive header value overrides the transcript, while 0 and -1 are ignored and the two
  // distinct names are counted.
  const Case cases[] = {
      {"{}", three_labelled + "> [00:00:04] no label here\n", 2},
      {"{}", three_labelled + "> [00:00:04] none\n> [00:00:05] none\n", std::nullopt},
      {"{}", "_Meeting \u00b7 notes_\nplain text\n", std::nullopt},
      {"{}", "> [00:00:01] Dr. Who: a\n", std::nullopt},
      {"{}", "  > [00:00:01]  Ann : a\r\n> [00:00:02] Ann: b\n", 1},
      {"speaker_count: 0", three_labelled, 2},
      {"speaker_count: 5", three_labelled, 5},
      {"speaker_count: -1", three_labelled, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speaker_count_of(with_extra(c.extra), c.transcript), c.expected)
        << c.extra << " | " << c.transcript;
  }
}

TEST(IndexEntry, DerivedEntry) {
  testing::TempVault temp;
  Frontmatter header = with_extra(
      "participant_attribution: {Ann: contact, Bob: voice}\n"
      "action_items:\n"
      "  - {id: A1, text: First, status: done}\n"
      "  - just a string\n"
      "  - {id: A2, text: Second, topics: [budget], source: manual}\n");
  header.tags = {"a", "b"};
  header.participants = {"Ann", "Bob"};
  header.ended_at = testing::utc("2025-03-05T15:07:09.5Z");
  header.transcript = TranscriptRef::plain("./x/transcript.json");
  const fs::path path = temp.meetings() / "2025" / "x.md";
  // These 10 bytes are what file_size must report; the body passed in below is only "x".
  testing::write_file(path, "irrelevant");

  const NoteIndexEntry entry = derive_index_entry(temp.root(), path, header, "x", "");
  EXPECT_EQ(entry.rel_path, "meetings/2025/x.md");
  EXPECT_EQ(entry.started_at, "2025-03-05T14:07:09+00:00");
  EXPECT_EQ(entry.ended_at, "2025-03-05T15:07:09.500+00:00");
  // Tags join the searchable text after a blank line, and the hash covers that joined text, so a
  // changed tag changes the hash too.
  EXPECT_EQ(entry.indexed_body, "x\n\na b");
  EXPECT_EQ(entry.content_hash, base::sha256_hex("x\n\na b"));
  EXPECT_EQ(entry.transcript_rel, "./x/transcript.json");
  EXPECT_EQ(entry.file_size, 10);
  EXPECT_TRUE(entry.file_mtime.has_value());
  EXPECT_EQ(entry.attribution_json, R"({"Ann":"contact","Bob":"voice"})");
  ASSERT_EQ(entry.action_items.size(), 2u);
  // The plain string in the list is skipped before numbering, so A2 gets position 1 and not 2.
  EXPECT_EQ(entry.action_items[1].ord, 1);
  EXPECT_EQ(entry.action_items[1].item_id, "A2");

  // A path outside the vault root cannot be made relative and is kept whole.
  EXPECT_EQ(derive_index_entry(temp.root(), "/elsewhere/y.md", header, "x", "").rel_path, "/elsewhere/y.md");
  // A file that does not exist still gives an entry, with its size and time left empty.
  const NoteIndexEntry missing =
      derive_index_entry(temp.root(), temp.meetings() / "gone.md", header, "x", "");
  EXPECT_FALSE(missing.file_mtime.has_value());
  EXPECT_FALSE(missing.file_size.has_value());
}

}  // namespace
}  // namespace kelvanto::vault
