// Chapters checked against the note's transcript and stored in its header.
#include "kelvanto/vault/chapters.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "index_test_support.hpp"
#include "kelvanto/vault/note.hpp"
#include "writers_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::TempVault;

// seg-2 is an instant: its start equals its end.
constexpr std::string_view kTranscript = R"({"segments": [
  {"id": "seg-0", "start_ms": 0, "end_ms": 1000},
  {"id": "seg-1", "start_ms": 1000, "end_ms": 2000},
  {"id": "seg-2", "start_ms": 2000, "end_ms": 2000},
  {"id": "seg-3", "start_ms": 3000, "end_ms": 4000},
  {"id": "seg-4", "start_ms": 4000, "end_ms": 5000}
]})";

// The caller supplies times that fit the segments. The id is derived from the start segment, and
// the source is the one value that save_chapters accepts below.
Chapter chapter(std::string title, std::string start, std::string end, std::uint64_t start_ms,
                std::uint64_t end_ms) {
  Chapter c;
  // Has to run before start is moved from two lines further down.
  c.id = chapter_id_for(start);
  c.title = std::move(title);
  c.start_segment_id = std::move(start);
  c.end_segment_id = std::move(end);
  c.start_ms = start_ms;
  c.end_ms = end_ms;
  c.source = "generated";
  return c;
}

class Chapters : public ::testing::Test {
 protected:
  // The transcript goes into a folder named like the note, and the header refers to it relative to
  // the note. Without a transcript the header has no reference at all. Extra header keys are
  // stored in the order given.
  fs::path add_note(const std::string& id, bool with_transcript, const ExtraMap& extra = {}) {
    const std::string base = "2025-03-05T1407-" + id;
    const fs::path path = temp.meetings() / "2025" / "03" / (base + ".md");
    Frontmatter header = testing::note_header(id, "Meeting");
    header.extra = extra;
    if (with_transcript) {
      testing::write_file(path.parent_path() / base / "transcript.json", kTranscript);
      header.transcript = TranscriptRef::plain("./" + base + "/transcript.json");
    }
    testing::write_and_index(temp.vault(), path, header, "## Transcript\n\nHello\n");
    return path;
  }

  // Lists the keys in their stored order. A key that is not text shows up as "?".
  std::vector<std::string> extra_keys(const fs::path& path) {
    std::vector<std::string> keys;
    const Note note = *read_note_file(path);
    for (const yaml::Entry& entry : note.frontmatter.extra)
      keys.emplace_back(entry.key.as_string().value_or("?"));
    return keys;
  }

  TempVault temp;
  // Times follow the segments: seg-0 to seg-1 covers 0 to 2000 ms and seg-3 to seg-4 covers 3000
  // to 5000. Nothing covers seg-2, so gaps between chapters are allowed.
  const std::vector<Chapter> two = {chapter("Opening", "seg-0", "seg-1", 0, 2000),
                                    chapter("Wrap-up", "seg-3", "seg-4", 3000, 5000)};
};

TEST_F(Chapters, StoresCheckedChaptersInTheHeader) {
  const fs::path path = add_note("n1", true);
  auto saved = save_chapters(temp.vault(), "n1", two);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // True means that the header was changed; the repeated save at the end returns false.
  EXPECT_TRUE(*saved);
  const std::string file = testing::read_file(path);
  EXPECT_NE(file.find("chapters:\n"
                      "- id: chapter-seg-0\n"
                      "  title: Opening\n"
                      "  start_segment_id: seg-0\n"
                      "  end_segment_id: seg-1\n"
                      "  start_ms: 0\n"
                      "  end_ms: 2000\n"
                      "  source: generated\n"
                      "- id: chapter-seg-3\n"),
            std::string::npos)
      << file;
  // The body must come through the header rewrite untouched.
  EXPECT_TRUE(file.ends_with("---\n## Transcript\n\nHello\n"));
  EXPECT_EQ(chapters_of(read_note_file(path)->frontmatter), two);
  EXPECT_FALSE(*save_chapters(temp.vault(), "n1", two));  // the same again changes nothing
}

TEST_F(Chapters, RefusesChaptersThatDoNotFitTheAnchors) {
  const fs::path path = add_note("n1", true);
  const std::string before = testing::read_file(path);
  struct Case {
    const char* name;
    std::function<void(std::vector<Chapter>&)> change;
    std::string detail;
  };
  // Each row breaks a rule of a valid list. Both anchors must exist in the transcript, the id must
  // be "chapter-" plus the start segment, the times must equal the start of the first and the end
  // of the last segment to the millisecond, and the source must be "generated". A chapter includes
  // its end segment, so the next one cannot start at seg-1 again. The instant segment has matching
  // times, 2000 and 2000, and is refused for having no length.
  const Case cases[] = {
      {"unknown start", [](auto& c) { c[1].start_segment_id = "seg-9"; }, "missing start anchor seg-9"},
      {"unknown end", [](auto& c) { c[0].end_segment_id = "nope"; }, "missing end anchor nope"},
      {"ends before it starts", [](auto& c) { c[0] = chapter("x", "seg-1", "seg-0", 1000, 1000); },
       "chapter chapter-seg-1 does not match transcript anchors"},
      {"starts where the previous ends", [](auto& c) { c[1] = chapter("x", "seg-1", "seg-4", 1000, 5000); },
       "chapter chapter-seg-1 does not match transcript anchors"},
      {"manual", [](auto& c) { c[0].source = "manual"; },
       "chapter chapter-seg-0 does not match transcript anchors"},
      {"id off by one character", [](auto& c) { c[1].id = "chapter-seg-4"; },
       "chapter chapter-seg-4 does not match transcript anchors"},
      {"start 1 ms off", [](auto& c) { c[1].start_ms = 3001; },
       "chapter chapter-seg-3 does not match transcript anchors"},
      {"end off", [](auto& c) { c[0].end_ms = 1999; },
       "chapter chapter-seg-0 does not match transcript anchors"},
      {"instant segment", [](auto& c) { c[1] = chapter("x", "seg-2", "seg-2", 2000, 2000); },
       "chapter chapter-seg-2 does not match transcript anchors"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that one broken chapter does not carry over into the next
    // case.
    std::vector<Chapter> chapters = two;
    c.change(chapters);
    auto refused = save_chapters(temp.vault(), "n1", chapters);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), "invalid chapter contract: " + c.detail) << c.name;
  }
  // None of the refused lists may have reached the file.
  EXPECT_EQ(testing::read_file(path), before);

  // One-segment chapters are fine when the segment has a length.
  EXPECT_TRUE(
      save_chapters(temp.vault(), "n1", std::vector{chapter("x", "seg-3", "seg-3", 3000, 4000)}).has_value());

  add_note("bare", false);
  // Even an empty list is refused here, because the transcript is required before the chapters
  // matter.
  EXPECT_EQ(save_chapters(temp.vault(), "bare", {}).error().message(),
            "invalid chapter contract: note has no transcript sidecar");
  EXPECT_EQ(save_chapters(temp.vault(), "gone", two).error().message(), "note gone not found in index");
}

TEST_F(Chapters, KeepsHandAddedKeysOfTheSameChapter) {
  const fs::path path = add_note("n1", true);
  std::vector<Chapter> first = two;
  // Keys outside the chapter's own fields, such as those a user adds to the file by hand.
  first[0].other = {{yaml::Node::string("color"), yaml::Node::string("blue")},
                    {yaml::Node::string("note"), yaml::Node::string("old")}};
  first[1].other = {{yaml::Node::string("pinned"), yaml::Node::boolean(true)}};
  ASSERT_TRUE(save_chapters(temp.vault(), "n1", first).has_value());

  // The first chapter has the same id as a stored one, chapter-seg-0, despite its new title. The
  // second starts at seg-4 and so matches nothing stored.
  std::vector<Chapter> again = {chapter("Opening, retitled", "seg-0", "seg-1", 0, 2000),
                                chapter("Later", "seg-4", "seg-4", 4000, 5000)};
  again[0].other = {{yaml::Node::string("note"), yaml::Node::string("new")},
                    {yaml::Node::string("extra"), yaml::Node::integer(1)}};
  ASSERT_TRUE(save_chapters(temp.vault(), "n1", again).has_value());

  const std::vector<Chapter> stored = *chapters_of(read_note_file(path)->frontmatter);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].title, "Opening, retitled");
  // The stored keys keep their places, the new value wins for "note", and the new key goes to the
  // end. Color survives although the second save did not mention it.
  EXPECT_EQ(*yaml::emit(yaml::Node::mapping(stored[0].other)), "color: blue\nnote: new\nextra: 1\n");
  EXPECT_TRUE(stored[1].other.empty());  // chapter-seg-3 and its key are gone
}

// The key is removed from the middle and from the front, since a removal that moved the last key
// into the gap would change the order in both places. The chapters value here is the plain string
// "v", so removal does not depend on what is stored.
TEST_F(Chapters, AnEmptyListRemovesTheKeyAndTheOthersKeepTheirOrder) {
  const auto key = [](const char* name) {
    return yaml::Entry{yaml::Node::string(name), yaml::Node::string("v")};
  };
  const fs::path middle = add_note("middle", true, {key("calendar"), key("chapters"), key("speaker_map")});
  const fs::path first = add_note("first", true, {key("chapters"), key("calendar"), key("speaker_map")});
  ASSERT_TRUE(save_chapters(temp.vault(), "middle", {}).has_value());
  ASSERT_TRUE(save_chapters(temp.vault(), "first", {}).has_value());
  EXPECT_EQ(extra_keys(middle), (std::vector<std::string>{"calendar", "speaker_map"}));
  EXPECT_EQ(extra_keys(first), (std::vector<std::string>{"calendar", "speaker_map"}));

  // A stored value that is no list of chapters is replaced without complaint.
  ASSERT_TRUE(save_chapters(temp.vault(), "middle", two).has_value());
  EXPECT_EQ(chapters_of(read_note_file(middle)->frontmatter), two);
}

// Reading checks the shape of a record, not its fit with a transcript. All seven fields must be
// there with the right kind of value: a quoted '1' or a negative number is no valid time. An empty
// title is accepted.
TEST(ChapterRecord, ReadsOnlyCompleteChapters) {
  const auto read = [](std::string_view text) { return Chapter::from_yaml(*yaml::parse(text)); };
  constexpr std::string_view kWhole =
      "{id: chapter-s, title: '', start_segment_id: s, end_segment_id: s, start_ms: 1, end_ms: 2, source: "
      "generated, 7: seven}";
  const std::optional<Chapter> whole = read(kWhole);
  ASSERT_TRUE(whole.has_value());
  // The key 7 is not one of the fields, and not even text, but it is kept with its value.
  EXPECT_EQ(whole->other.size(), 1u);
  EXPECT_FALSE(read("{id: a, title: b, start_segment_id: s, end_segment_id: s, start_ms: 1, end_ms: 2}"));
  EXPECT_FALSE(
      read("{id: a, title: b, start_segment_id: s, end_segment_id: s, start_ms: '1', end_ms: 2, "
           "source: generated}"));
  EXPECT_FALSE(
      read("{id: a, title: b, start_segment_id: s, end_segment_id: s, start_ms: -1, end_ms: 2, "
           "source: generated}"));
  // The second id is added straight to the parsed entries. A field given twice makes the record
  // invalid, so neither value is picked.
  yaml::Node twice = *yaml::parse(kWhole);
  twice.entries().push_back({yaml::Node::string("id"), yaml::Node::string("chapter-t")});
  EXPECT_FALSE(Chapter::from_yaml(twice));
}

}  // namespace
}  // namespace kelvanto::vault
