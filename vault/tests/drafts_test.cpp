/*
 * Checks how a recording draft is laid out on disk and in the index before any audio exists. The
 * first tests call the building blocks directly: the recording file name, the paths, the header
 * and the empty body, whose written note is compared byte for byte with a golden file. The fixture
 * tests then run create_draft against a temporary vault with a fixed clock and listed ids, so
 * paths and times can be predicted exactly. The process environment is shared state here: tests
 * that set a variable have to put it back, or later tests would see it.
 */
#include "kelvanto/vault/drafts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "index_test_support.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;

// A missing file records a failure without stopping the test, and the text comes back empty.
std::string read_checked(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The match ignores case but trims nothing, so " wav" and "wav\n" fall back to FLAC just as an
// unset value does.
TEST(Drafts, RecordingFormatIsWavOnlyForWavInAnyCase) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view file;
  };
  const Case cases[] = {
      {"wav", "audio.wav"},   {"WAV", "audio.wav"},    {"wAv", "audio.wav"},
      {"wave", "audio.flac"}, {"flac", "audio.flac"},  {"", "audio.flac"},
      {" wav", "audio.flac"}, {"wav\n", "audio.flac"}, {std::nullopt, "audio.flac"},
  };
  for (const Case& c : cases) EXPECT_EQ(recording_file_name(c.value), c.file) << c.value.value_or("<unset>");

  ::setenv("KELVANTO_RECORDING_FORMAT", "Wav", 1);
  // Without an argument the variable is read at the time of the call: the same call gives
  // audio.flac once it is unset.
  EXPECT_EQ(recording_file_name(), "audio.wav");
  ::unsetenv("KELVANTO_RECORDING_FORMAT");
  EXPECT_EQ(recording_file_name(), "audio.flac");
}

TEST(Drafts, DraftNoteFileMatchesGolden) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned; afterwards
  // old_tz serves just to tell set from unset.
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "America/New_York", 1);

  const fs::path root = fs::temp_directory_path() / "kelvanto-drafts-test";
  // The folder name is fixed, so leftovers of an earlier run have to go first.
  fs::remove_all(root);
  const std::string draft_id = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";
  const fs::path note_path = draft_path(root, draft_id);
  const fs::path audio = draft_recording_dir(root, draft_id) / std::string(recording_file_name("wav"));
  const base::UtcInstant started_at = *base::parse_rfc3339("2025-03-05T19:07:09.25Z");

  // The link is relative to the folder that holds the note, not to the vault root, so note and
  // recording can be found from each other wherever the vault lies.
  Frontmatter header =
      draft_frontmatter("01JNMQ5X2W0000000000000000", started_at, rel_path_string(note_path, audio));
  EXPECT_EQ(header.audio, "./01JNMQ5X2V8K4N6P7Q8R9S0T1V/audio.wav");
  ASSERT_TRUE(write_note_file(note_path, header, render_note_body(std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_EQ(read_checked(note_path),
            read_checked(fs::path(KELVANTO_TEST_DIR) / "tests/golden/draft_note.md"));
  fs::remove_all(root);

  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

class CreateDraft : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so the format cannot leak into the next test.
  void TearDown() override { ::unsetenv("KELVANTO_RECORDING_FORMAT"); }
  Vault& vault() { return temp_.vault(); }

  testing::TempVault temp_;
  base::FakeClock clock_{*base::parse_rfc3339("2025-03-05T14:07:09Z")};
  // The first id becomes the draft's and the second the note's.
  base::SequenceIdSource ids_{{"01JNMQ5X2V8K4N6P7Q8R9S0T1V", "01JNMQ5X2W0000000000000000"}};
};

TEST_F(CreateDraft, ReservesFolderNoteAndIndexRow) {
  auto draft = create_draft(vault(), clock_, ids_);
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  const fs::path captures = vault().root() / ".kelvanto" / "captures";
  EXPECT_EQ(*draft,
            (Draft{"01JNMQ5X2V8K4N6P7Q8R9S0T1V", "01JNMQ5X2W0000000000000000",
                   captures / "01JNMQ5X2V8K4N6P7Q8R9S0T1V.md", captures / "01JNMQ5X2V8K4N6P7Q8R9S0T1V",
                   captures / "01JNMQ5X2V8K4N6P7Q8R9S0T1V" / "audio.flac", clock_.now_utc()}));
  EXPECT_TRUE(fs::is_directory(draft->recording_dir));
  // The recorder writes the audio later; only the space set aside for the note is there.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(draft->recording_dir)) entries.push_back(entry.path());
  // Comparing the whole listing also proves that no empty audio file was created.
  EXPECT_EQ(entries, std::vector<fs::path>{draft_reserve_path(vault().root(), draft->draft_id)});
  EXPECT_EQ(fs::file_size(draft_reserve_path(vault().root(), draft->draft_id)), kDraftReserveBytes);

  auto note = read_note_file(draft->note_path);
  ASSERT_TRUE(note.has_value()) << note.error().message();
  EXPECT_EQ(note->frontmatter.id, draft->note_id);
  EXPECT_EQ(note->frontmatter.audio, "./01JNMQ5X2V8K4N6P7Q8R9S0T1V/audio.flac");
  EXPECT_EQ(note->frontmatter.title, default_note_title(draft->started_at));
  EXPECT_EQ(note->body, render_note_body(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(note->frontmatter.extra.size(), 1u);
  EXPECT_EQ(note->frontmatter.extra[0].value.as_string(), "recording");

  auto row = vault().lock_index()->get_note(draft->note_id);
  // The outer check is for a failed query, the inner one for a query that found no row.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->rel_path, ".kelvanto/captures/01JNMQ5X2V8K4N6P7Q8R9S0T1V.md");
  // Both names of the draft share one edit lock.
  EXPECT_EQ(vault().note_lock(draft->draft_id), vault().note_lock(draft->note_id));
}

TEST_F(CreateDraft, WavFormatFromTheEnvironment) {
  ::setenv("KELVANTO_RECORDING_FORMAT", "WAV", 1);
  auto draft = create_draft(vault(), clock_, ids_);
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  EXPECT_EQ(draft->audio_path.filename(), "audio.wav");
  EXPECT_EQ(read_note_file(draft->note_path)->frontmatter.audio, "./01JNMQ5X2V8K4N6P7Q8R9S0T1V/audio.wav");
}

TEST_F(CreateDraft, FolderThatCannotBeCreatedIsIo) {
  // A file where the recording folder should go.
  std::ofstream(vault().root() / ".kelvanto" / "captures" / "01JNMQ5X2V8K4N6P7Q8R9S0T1V") << "x";
  auto draft = create_draft(vault(), clock_, ids_);
  ASSERT_FALSE(draft.has_value());
  EXPECT_EQ(draft.error().kind(), VaultError::Kind::Io);
  // The failed call must not leave a note that points to a recording folder which does not exist.
  EXPECT_FALSE(fs::exists(draft_path(vault().root(), "01JNMQ5X2V8K4N6P7Q8R9S0T1V")));
}

}  // namespace
}  // namespace kelvanto::vault
