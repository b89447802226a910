#include "kelvanto/vault/drafts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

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
  EXPECT_EQ(recording_file_name(), "audio.wav");
  ::unsetenv("KELVANTO_RECORDING_FORMAT");
  EXPECT_EQ(recording_file_name(), "audio.flac");
}

TEST(Drafts, DraftNoteFileMatchesGolden) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "America/New_York", 1);

  const fs::path root = fs::temp_directory_path() / "kelvanto-drafts-test";
  fs::remove_all(root);
  const std::string draft_id = "01JNMQ5X2V8K4N6P7Q8R9S0T1V";
  const fs::path note_path = draft_path(root, draft_id);
  const fs::path audio = draft_recording_dir(root, draft_id) / std::string(recording_file_name("wav"));
  const base::UtcInstant started_at = *base::parse_rfc3339("2025-03-05T19:07:09.25Z");

  Frontmatter header =
      draft_frontmatter("01JNMQ5X2W0000000000000000", started_at, rel_path_string(note_path, audio));
  EXPECT_EQ(header.audio, "./01JNMQ5X2V8K4N6P7Q8R9S0T1V/audio.wav");
  ASSERT_TRUE(write_note_file(note_path, header, render_note_body(std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_EQ(read_file(note_path), read_file(fs::path(KELVANTO_TEST_DIR) / "tests/golden/draft_note.md"));
  fs::remove_all(root);

  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kelvanto::vault
