// The chapter step in process: turn embeddings put in the index by the test, titles from the
// scripted fake companion, chapters in the note header of a real vault.
#include "kelvanto/app/pipeline/chapters_step.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/summarize/chapters.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::FakeCompanionScript;
using nlohmann::json;

constexpr const char* kChaptersNoteId = "01HF7YAT000000000000000001";

// The JSON dump escapes quotes and newlines, so any titles text stays on a single line of the
// script.
std::string titles_reply(const std::string& titles) {
  return "reply " + json{{"text", titles}}.dump() + "\n";
}

// Holds a vault with one three-segment note, its index and an app state. A test adds turn
// embeddings if it wants them, scripts the companion, calls chapters() and then checks the log and
// the note text.
class ChaptersStepTest : public ::testing::Test {
 protected:
  // The note and its transcript are written before the vault is opened and scanned, because the
  // scan can only index what is already on disk. The memory figure is 16 GiB (16 * 2^30 bytes),
  // set so that the result does not depend on the machine running the test.
  ChaptersStepTest() {
    ::setenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES", "17179869184", 1);
    ::setenv("KELVANTO_SUMMARIZE_MODEL", (dir / "model.gguf").c_str(), 1);
    std::ofstream(dir / "model.gguf") << "model";
    state->settings_store =
        std::make_shared<settings::SettingsStore>(dir / "settings.json", settings::Settings{});
    EXPECT_TRUE(app.manage(state));
    fs::create_directories(root() / "meetings" / "weekly");
    // The transcript path is relative to the note's own folder, so it resolves to
    // meetings/weekly/transcript.json, written next.
    std::ofstream(note_path()) << "---\nid: " << kChaptersNoteId
                               << "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
                                  "transcript: ./weekly/transcript.json\n---\n\nBody.\n";
    // The second segment starts at 200000 ms, beyond the two minutes a chapter needs, so a cut
    // there is allowed. Only the first segment has a speaker, which the prompt check relies on.
    std::ofstream(root() / "meetings" / "weekly" / "transcript.json")
        << R"({"segments":[{"id":"seg-0","start_ms":0,"end_ms":60000,"text":"hello","speaker":"S1"},)"
           R"({"id":"seg-1","start_ms":200000,"end_ms":260000,"text":"budget"},)"
           R"({"id":"seg-2","start_ms":260000,"end_ms":500000,"text":"more budget"}]})";
    auto opened = vault::Vault::open(root(), dir / "index");
    EXPECT_TRUE(opened);
    vault = *opened;
    EXPECT_TRUE(vault::scan_and_index(*vault));
  }
  // The lane is shut down first, while the environment and the temporary folder its companion was
  // started with still exist.
  ~ChaptersStepTest() override {
    state->summary_lane.shut_down();
    ::unsetenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES");
    ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
  }

  fs::path root() const { return dir / "vault"; }
  fs::path note_path() const { return root() / "meetings" / "weekly.md"; }
  std::string note() const { return base::read_whole_file(note_path()).value_or(""); }

  // A topic change between the first two segments: {1, 0} then {0, 1} as 16-bit floats.
  void add_turns() {
    auto index = vault->lock_index();
    // The vectors are little-endian half floats: 1.0 is 0x3C00, stored as 00 3C, so x'003C0000'
    // reads {1, 0} and x'0000003C' reads {0, 1}. A NULL section and 'turn' both count as turns;
    // the 'summary' row does not, so it adds no topic point.
    const char* sql =
        "INSERT INTO embeddings (chunk_id, note_path, chunk_ord, dim, vector, model_id, created_at, section, "
        "segment_id, start_ms) VALUES "
        "('c1', 'meetings/weekly.md', 1, 2, x'003C0000', 'm', 'now', NULL, 'seg-0', 0), "
        "('c2', 'meetings/weekly.md', 2, 2, x'0000003C', 'm', 'now', 'turn', 'seg-1', 200000), "
        "('c3', 'meetings/weekly.md', 3, 2, x'003C0000', 'm', 'now', 'summary', 'seg-2', NULL)";
    ASSERT_EQ(sqlite3_exec(index->db(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // By default the fake companion's binary is used and chapters are built even if the note has
  // some; passing nullopt as the sidecar means no companion is available.
  void chapters(ChapterMode mode = ChapterMode::always,
                std::optional<fs::path> sidecar = fs::path(KELVANTO_FAKE_COMPANION)) {
    build_chapters_using(app, *vault, kChaptersNoteId, sidecar, dir / "models", mode);
  }
  // Compares whole messages, and entries from earlier calls in the same test still count, so a
  // check is only telling for a message that no earlier step logged.
  bool logged(const std::string& text) const {
    for (const auto& entry : capture.entries()) {
      if (entry.message == text) return true;
    }
    return false;
  }
  std::string log_line(std::string_view suffix) const {
    return std::string("chapters[") + kChaptersNoteId + "]: " + std::string(suffix);
  }

  // Members are built in this order and destroyed in reverse, so the folder outlives everything
  // that uses paths inside it, and the fake shell exists before the handle made from it.
  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<vault::Vault> vault;
  base::log::Capture capture;
};

TEST_F(ChaptersStepTest, TitledChaptersAreWrittenAndAnExistingHeaderIsKeptWhenOnlyMissingOnesAreMade) {
  add_turns();
  // The first reply has words before the JSON array and a full stop after a title; both are gone
  // from the header checked below. The second reply waits for the last chapters() call, since the
  // call in between sends no request.
  FakeCompanionScript companion(titles_reply("Sure: [\"Hello there.\", \"Budget talk\"]") +
                                titles_reply("[\"A\"]") + "read\n");
  chapters();
  EXPECT_TRUE(logged(log_line("wrote 2 chapters")));
  const std::string written = note();
  // Each chapter runs from its first segment's start to its last segment's end, so the second
  // spans 200000 to 500000 ms and the silence from 60000 to 200000 belongs to neither.
  EXPECT_NE(written.find("chapters:\n- id: chapter-seg-0\n  title: Hello there\n  start_segment_id: seg-0\n"
                         "  end_segment_id: seg-0\n  start_ms: 0\n  end_ms: 60000\n  source: generated\n"
                         "- id: chapter-seg-1\n  title: Budget talk\n  start_segment_id: seg-1\n"
                         "  end_segment_id: seg-2\n  start_ms: 200000\n  end_ms: 500000\n"),
            std::string::npos)
      << written;
  const json request = json::parse(companion.request(1, 1));
  EXPECT_EQ(request.at("system"), summarize::kChapterTitlesSystem);
  EXPECT_EQ(request.at("max_new_tokens"), 64);
  EXPECT_NE(request.at("user").get<std::string>().find("S1: hello"), std::string::npos);

  // The header already has chapters, so the step ends before asking for titles and the note keeps
  // its exact text.
  chapters(ChapterMode::only_when_missing);
  EXPECT_FALSE(companion.has_request(1, 2));
  EXPECT_EQ(note(), written);

  // One title for two chapters changes nothing.
  chapters();
  EXPECT_TRUE(logged(log_line("title output unusable; note unchanged")));
  EXPECT_EQ(note(), written);
  // Two requests were answered by one start, so the lane keeps the companion running between
  // calls.
  EXPECT_EQ(companion.starts(), 1);
}

TEST_F(ChaptersStepTest, AFailedGenerationEmptiesTheLane) {
  add_turns();
  FakeCompanionScript companion("reply {\"error\":\"model exploded\"}\nread\n");
  // The note has no chapters yet, so this mode does go on to ask for titles.
  chapters(ChapterMode::only_when_missing);
  EXPECT_TRUE(logged(log_line("title generation failed: model exploded")))
      << capture.entries().back().message;
  // After a failed reply the companion is dropped from the lane rather than kept for the next
  // request.
  EXPECT_FALSE(state->summary_lane.sidecar.has_value());
  EXPECT_EQ(note().find("chapters:"), std::string::npos);
}

// The first run stops for lack of turn embeddings although a companion is given; the second has
// the turns but no companion. Neither may start a process or touch the note.
TEST_F(ChaptersStepTest, WithoutTurnsOrCompanionTheNoteStaysAsItWas) {
  FakeCompanionScript companion("read\n");
  const std::string before = note();
  chapters();
  EXPECT_TRUE(logged(log_line("no usable transcript embeddings; note unchanged")));
  add_turns();
  chapters(ChapterMode::always, std::nullopt);
  EXPECT_EQ(companion.starts(), 0);
  EXPECT_EQ(note(), before);
}

}  // namespace
}  // namespace kelvanto::app::pipeline
