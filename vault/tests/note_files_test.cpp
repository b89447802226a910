/*
 * Checks the file side of a note: titles become slugs, start times become stamps, both are joined
 * to a name not yet taken, and header and body go to disk. The naming functions get plain values,
 * while the name search and the writes work in a temporary folder per test. A write goes through a
 * hidden temporary file beside the target, then a flush, then a rename. The failure test breaks it
 * at each of these stages to see what stays on disk.
 */
#include "kelvanto/vault/note_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "files_test_support.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempFolder;
using testing::utc;

Frontmatter header(std::string title) {
  Frontmatter fm;
  fm.id = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";
  fm.title = std::move(title);
  fm.started_at = utc("2025-03-05T14:07:09Z");
  return fm;
}

TEST(NoteFiles, Slugify) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // A run of characters other than ASCII letters and digits becomes one dash, and dashes at the
  // ends go. The limit is 60 characters: 59 b's and " cdef" are cut right after the dash, which is
  // then dropped, while with 58 b's the cut falls after "-c". If nothing is left, the slug is
  // "untitled".
  const Case cases[] = {
      {"Weekly sync: Q3/Q4 plan", "weekly-sync-q3-q4-plan"},
      {"Caf\u00e9 review", "caf-review"},
      {"Review caf\u00e9", "review-caf"},
      {"  --Hello,  World!--  ", "hello-world"},
      {"\u00e9\u00e8 \u65e5\u672c", "untitled"},
      {"", "untitled"},
      {"R2-D2", "r2-d2"},
      {std::string(61, 'a'), std::string(60, 'a')},
      {std::string(59, 'b') + " cdef", std::string(59, 'b')},
      {std::string(58, 'b') + " cdef", std::string(58, 'b') + "-c"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.text), c.slug) << c.text;
}

TEST(NoteFiles, NoteFileSlugAndStamp) {
  const NoteFileSlug titled = note_file_slug("  Budget review \n", utc("2025-03-05T14:07:09Z"));
  EXPECT_EQ(titled.title, "Budget review");
  EXPECT_EQ(titled.slug, "budget-review");
  // A blank title gets the default title, but its slug is the fixed word "recording", not a slug
  // of that default, which would repeat the date already in the stamp.
  const NoteFileSlug blank = note_file_slug(" \t", utc("2025-03-05T14:07:09Z"));
  EXPECT_EQ(blank.title, default_note_title(utc("2025-03-05T14:07:09Z")));
  EXPECT_EQ(blank.slug, "recording");

  struct Case {
    const char* time;
    const char* stamp;
  };
  // Seconds are cut off, not rounded: 14:07:59.999 still gives 1407. The year keeps its four
  // digits, as in 0999.
  const Case stamps[] = {
      {"2025-03-05T14:07:09Z", "2025-03-05T1407"},
      {"2025-03-05T14:07:59.999Z", "2025-03-05T1407"},
      {"2025-03-06T00:30:00+01:00", "2025-03-05T2330"},  // UTC, so the previous day
      {"0999-01-02T03:04:05Z", "0999-01-02T0304"},
  };
  for (const Case& c : stamps) EXPECT_EQ(note_file_stamp(utc(c.time)), c.stamp) << c.time;
}

TEST(NoteFiles, UniqueNoteFileNames) {
  TempFolder dir;
  const fs::path& folder = dir.path();
  // The result is a stem without ".md", since one name serves both the note and its side folder.
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1407", "sync", std::nullopt), "2025-03-05T1407-sync");
  std::ofstream(folder / "2025-03-05T1407-sync.md") << "x";
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1407", "sync", std::nullopt), "2025-03-05T1407-sync-2");
  // A side folder alone makes a name taken.
  fs::create_directory(folder / "2025-03-05T1407-sync-2");
  std::ofstream(folder / "2025-03-05T1407-sync-3.md") << "x";
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1407", "sync", std::nullopt), "2025-03-05T1407-sync-4");
  // The caller's own name is kept although it exists.
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1407", "sync", "2025-03-05T1407-sync-3"),
            "2025-03-05T1407-sync-3");
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1407", "sync", "2025-03-05T1407-sync"),
            "2025-03-05T1407-sync");
  // A name of another note under a different stamp does not matter.
  EXPECT_EQ(unique_note_file_name(folder, "2025-03-05T1408", "sync", std::nullopt), "2025-03-05T1408-sync");
}

TEST(NoteFiles, PathsAndRelativeForms) {
  EXPECT_EQ(draft_path("/v", "01ABC"), fs::path("/v/.kelvanto/captures/01ABC.md"));
  EXPECT_EQ(contact_path("/v", "ana-lopez"), fs::path("/v/contacts/ana-lopez.md"));

  EXPECT_EQ(path_to_slash_string("meetings/2025/03/a.md"), "meetings/2025/03/a.md");
  EXPECT_EQ(path_to_slash_string("meetings//2025/./a.md"), "meetings/2025/a.md");
  EXPECT_EQ(path_to_slash_string(fs::path(std::string("meetings/\xff.md"))), "meetings/\ufffd.md");
  EXPECT_EQ(path_to_slash_string("/abs/a.md"), "/abs/a.md");

  // The reference is relative to the folder that holds the note: /v/.kelvanto/captures is taken
  // off and "./" put in front.
  EXPECT_EQ(rel_path_string("/v/.kelvanto/captures/D.md", "/v/.kelvanto/captures/D/audio.flac"),
            "./D/audio.flac");
  EXPECT_EQ(rel_path_string("/v/meetings/n.md", "/v/meetings/n/audio.wav"), "./n/audio.wav");
  EXPECT_EQ(rel_path_string("/v/meetings/n.md", "/elsewhere/audio.wav"), "/elsewhere/audio.wav");
  // Whole path components are compared. As bare text, /v/meetings is also the start of
  // /v/meetingsX.
  EXPECT_EQ(rel_path_string("/v/meetings/n.md", "/v/meetingsX/audio.wav"), "/v/meetingsX/audio.wav");
  EXPECT_EQ(rel_path_string("n.md", "n/audio.wav"), "n/audio.wav");
}

TEST(NoteFiles, WriteNoteFileRoundTripsAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path path = dir.path() / "meetings" / "2025" / "03" / "2025-03-05T1407-sync.md";
  Frontmatter fm = header("Sync");
  const std::string body = "\n## Summary\n\ntext without final newline";
  // The folders meetings/2025/03 do not exist yet, so the write has to create them.
  ASSERT_TRUE(write_note_file(path, fm, body).has_value());

  // The body follows the closing fence byte for byte: its leading blank line stays and no final
  // newline is added.
  EXPECT_EQ(read_file(path), "---\n" + render_frontmatter(fm).value() + "---\n" + body);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"2025-03-05T1407-sync.md"});
  auto note = read_note_file(path);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(note->body, body);
  // The header read back has schema version 2 although the caller did not set it, so the expected
  // header gets that value before the whole headers are compared.
  fm.schema_version = 2;
  EXPECT_EQ(note->frontmatter, fm);
}

TEST(NoteFiles, FailedWritesKeepTheOldFile) {
  TempFolder dir;
  const fs::path path = dir.path() / "note.md";
  ASSERT_TRUE(write_note_file(path, header("Old"), "old body\n").has_value());
  const std::string old_content = read_file(path);

  {
    // The temporary name is taken by a folder with content: the open fails.
    fs::create_directories(dir.path() / ".note.md.tmp" / "inside");
    auto result = write_note_file(path, header("New"), "new body\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VaultError::Kind::Io);
    EXPECT_EQ(result.error().message(), "io: Is a directory (os error 21)");
    EXPECT_EQ(read_file(path), old_content);
    // The flush case below needs this name free again, or it would fail at the open and not reach
    // the flush.
    fs::remove_all(dir.path() / ".note.md.tmp");
  }
  {
    // The flush to the device fails: the temporary file goes, the target stays.
    platform::set_sync_failure_hook([](int) { return std::make_error_code(std::errc::io_error); });
    auto result = write_note_file(path, header("New"), "new body\n");
    // The hook outlives this block, and a failed ASSERT leaves the test at once. Clearing it
    // before the checks keeps later writes from failing too.
    platform::set_sync_failure_hook({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "io: Input/output error (os error 5)");
    EXPECT_EQ(read_file(path), old_content);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"note.md"});
  }
  {
    // The target is a folder with content: the rename fails and the temporary file is removed.
    const fs::path folder_target = dir.path() / "taken.md";
    // A file cannot be renamed over a folder, so here the open and the flush succeed and only the
    // last stage fails.
    fs::create_directories(folder_target / "x");
    auto result = write_note_file(folder_target, header("New"), "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VaultError::Kind::Io);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"note.md", "taken.md"}));
  }
  {
    // The parent "folder" is a file: nothing can be created.
    auto result = write_note_file(path / "child.md", header("New"), "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VaultError::Kind::Io);
    EXPECT_EQ(read_file(path), old_content);
  }
}

}  // namespace
}  // namespace kelvanto::vault
