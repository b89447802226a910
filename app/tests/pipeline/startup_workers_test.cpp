// The start-up workers in the real program: warm-up lines, the extractor reaper and the move of
// old side-file voice vectors into the gallery.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../program_harness.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kModels = KELVANTO_TINY_MODELS_DIR;

// Each test starts the real program on a vault, home and data folder inside one temporary
// directory, so successive starts in a test see the files that earlier ones left.
class StartupWorkersTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "vault"; }
  fs::path app_data() const { return dir.path() / "data" / "ing.kelvanto.app"; }

  std::unique_ptr<Program> start(const std::map<std::string, std::string>& extra) {
    // The memory value is 16 GiB, above the 8 GiB limit for preloading, so the host's real memory
    // does not decide the outcome.
    std::map<std::string, std::string> variables{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                 {"HOME", (dir.path() / "home").string()},
                                                 {"KELVANTO_VAULT", root().string()},
                                                 {"KELVANTO_TEST_TOTAL_MEMORY_BYTES", "17179869184"},
                                                 {"KELVANTO_LOG", "info"}};
    // Applied after the defaults, so a test can replace one of them, as the memory cases do.
    for (const auto& [name, value] : extra) variables[name] = value;
    auto program = std::make_unique<Program>(ProgramEnvironment{variables, std::nullopt});
    EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
    return program;
  }

  // A clean exit is part of each test. Once the process has ended, its error output is complete
  // and can be searched for lines that must be absent.
  static void quit(Program& program) {
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }

  // Whether a thread of the program has this OS name (the first 15 bytes of its own), waiting a
  // little for it when one is expected.
  static bool has_thread(pid_t pid, const std::string& os_name, bool expected) {
    // An expected thread gets up to 100 looks 20 ms apart, about two seconds. An unexpected one
    // gets a single look, so callers first wait for log lines that show start-up has progressed.
    for (int i = 0; i < (expected ? 100 : 1); ++i) {
      for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        // Linux ends the name in comm with a newline and cuts it to 15 bytes. "voice-extractor"
        // has exactly 15, so it appears whole.
        if (read_file(task.path() / "comm") == os_name + "\n") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir;
};

TEST_F(StartupWorkersTest, WarmUpAndReaperLines) {
  // The reaper thread depends on the idle limit alone: 0 turns it off, while " 300 " with its
  // spaces and an unset value both leave it running. The model paths decide which warm-up lines
  // appear: two usable models, none, or a segmentation file that does not load.
  const struct Case {
    std::map<std::string, std::string> variables;
    std::vector<std::string> lines;
    bool reaper;
  } cases[] = {
      {{{"KELVANTO_VOICEID_IDLE_SECS", "0"},
        {"KELVANTO_DIARIZE_SEGMENTATION", (kModels / "segmentation.onnx").string()},
        {"KELVANTO_DIARIZE_EMBEDDING", (kModels / "embedding.onnx").string()}},
       {"voice-id: idle-unload disabled; resident extractor stays warm for the session",
        "preload: warming resident diarizer at startup", "preload: resident diarizer warm"},
       false},
      {{{"KELVANTO_VOICEID_IDLE_SECS", " 300 "}},
       {"preload: diarization models not downloaded; skipping diarizer preload"},
       true},
      {{{"KELVANTO_DIARIZE_SEGMENTATION", (dir.path() / "broken.onnx").string()},
        {"KELVANTO_DIARIZE_EMBEDDING", (kModels / "embedding.onnx").string()}},
       {"preload: warming resident diarizer at startup", "preload: diarizer warm failed ("},
       true},
  };
  // The file exists but holds no model, so the warm-up gets past the check for downloaded models
  // and fails while loading.
  write_file(dir.path() / "broken.onnx", "not a model");
  for (const auto& c : cases) {
    auto program = start(c.variables);
    for (const auto& line : c.lines)
      EXPECT_TRUE(program->wait_for_log(line)) << line << program->error_output();
    // The case's flag is passed as the expectation too, so the wait is long when the thread should
    // appear and short when it should not.
    EXPECT_EQ(has_thread(program->pid(), "voice-extractor", c.reaper), c.reaper);
    quit(*program);
  }
}

// Each case waits for the warm-up's last line, so what it did not log stays unlogged.
TEST_F(StartupWorkersTest, WarmUpFollowsTheSettingsAndTheMemory) {
  // In the first case both the setting and the low memory would stop the preload, and the setting
  // is the one reported. 8589934592 bytes is exactly 8 GiB and still counts as low; one byte more
  // does not, so the third case gets as far as the summariser. There the diarizer is skipped
  // because diarization is off.
  const struct Case {
    std::string settings;
    std::string memory;
    std::string last_line;
  } cases[] = {
      {R"({"preload_models_at_startup": false})", "8589934592",
       "preload: disabled by setting; models will lazy-load on first analyze"},
      {"{}", "8589934592",
       "preload: skipped on low-RAM machine; models will lazy-load on first analyze (KVT-330)"},
      {R"({"diarization_enabled": false})", "8589934593",
       "preload: summariser sidecar not installed; skipping summariser preload"},
  };
  for (const auto& c : cases) {
    // Written before the start because the warm-up follows the settings found then. Each case
    // overwrites the file of the one before.
    write_file(app_data() / "settings.json", c.settings);
    // Usable diarizer models are supplied in each case, so their absence cannot be the reason that
    // no warm-up is logged.
    auto program = start({{"KELVANTO_TEST_TOTAL_MEMORY_BYTES", c.memory},
                          {"KELVANTO_DIARIZE_SEGMENTATION", (kModels / "segmentation.onnx").string()},
                          {"KELVANTO_DIARIZE_EMBEDDING", (kModels / "embedding.onnx").string()}});
    EXPECT_TRUE(program->wait_for_log(c.last_line)) << c.settings << program->error_output();
    quit(*program);
    const auto log = program->error_output();
    EXPECT_EQ(log.find("preload: warming resident diarizer"), std::string::npos) << c.settings;
    // The first "preload: " in the output must be where the expected line begins, so no other
    // preload line came before it.
    EXPECT_EQ(log.find("preload: "), log.find(c.last_line)) << c.settings << log;
  }
}

// A legacy speakers file and corrections of one note, and an older note whose speakers file is
// damaged: its warning, logged last, marks the end of each run.
TEST_F(StartupWorkersTest, MigrationLiftsLegacyVectorsAtStartAndScrubsEachFileOnce) {
  // The id ties the note file to its rows in the gallery, which are looked up by it after the run.
  constexpr const char* kNew = "01HF7YAT000000000000000001";
  write_file(root() / "meetings/new.md", std::string("---\nid: ") + kNew +
                                             "\ntitle: New\nstarted_at: 2026-03-10T14:00:00Z\n"
                                             "transcript: ./new/transcript.json\n---\n\nBody.\n");
  // The vectors of this note are 0.5 and 1 for cluster 2, and 2 and 3 in the corrections. They
  // differ, so a value stored in the wrong slot would show.
  write_file(root() / "meetings/new/speakers.json",
             R"({"participants": [{"cluster": 2, "label": "Ana", "matched": true, "centroid": [0.5, 1]}]})");
  write_file(root() / "meetings/new/corrections.json",
             R"([{"live_speaker":1,"centroid":[2],"spans_ms":[],"person_id":null,"name":"Bo",)"
             R"("enroll_sample":{"centroid":[3],"speech_ms":500}}])");
  write_file(root() / "meetings/old.md",
             "---\nid: 01HF7YAT000000000000000002\ntitle: Old\nstarted_at: 2025-01-01T09:00:00Z\n"
             "transcript: ./old/transcript.json\n---\n\nBody.\n");
  // The JSON breaks off inside a vector, so the file cannot be parsed and its content must stay as
  // it is.
  const std::string damaged = R"({"participants": [{"centroid": [1)";
  write_file(root() / "meetings/old/speakers.json", damaged);
  const std::string unparseable = "KVT-1610 migration: unparseable speakers.json at ";

  auto program = start({});
  // Three vectors are one from the speakers file and two from the corrections: the voice and its
  // enrollment sample. Two files are scrubbed, since the damaged one does not count.
  ASSERT_TRUE(program->wait_for_log(
      "KVT-1610 migration: lifted 3 legacy centroid(s) into the gallery, scrubbed 2 vault file(s)"))
      << program->error_output();
  // Waiting for this warning before quitting makes sure that the run has also reached the older
  // note.
  EXPECT_TRUE(program->wait_for_log(unparseable));
  quit(*program);

  // Opened as a reader after the program has exited, so the rows seen are those that reached the
  // disk.
  auto gallery = voiceid::Gallery::open_reader(app_data());
  ASSERT_TRUE(gallery);
  const auto rows = voiceid::Gallery::note_centroids(*gallery, kNew);
  ASSERT_TRUE(rows);
  // The slot is a prefix plus a number from the file: cluster 2 becomes c2, and live speaker 1
  // becomes lc1 and le1.
  EXPECT_EQ(*rows, (std::map<std::string, voiceid::Voiceprint>{
                       {"c2", {0.5F, 1.0F}}, {"lc1", {2.0F}}, {"le1", {3.0F}}}));
  const auto speakers = read_file(root() / "meetings/new/speakers.json");
  const auto corrections = read_file(root() / "meetings/new/corrections.json");
  EXPECT_EQ(speakers.find("centroid"), std::string::npos);
  EXPECT_NE(speakers.find("\"label\": \"Ana\""), std::string::npos);
  // The search covers the whole text, so it also proves that the vector nested in the enrollment
  // sample is gone.
  EXPECT_EQ(corrections.find("centroid"), std::string::npos);
  EXPECT_NE(corrections.find("\"speech_ms\":500"), std::string::npos);
  EXPECT_EQ(read_file(root() / "meetings/old/speakers.json"), damaged);

  // Taken after the first run has scrubbed the file, as the mark that the second run must not
  // move.
  const auto stamp = fs::last_write_time(root() / "meetings/new/speakers.json");
  program = start({});
  ASSERT_TRUE(program->wait_for_log(unparseable)) << program->error_output();
  // A short extra wait, so that a late rewrite by the second run would still show in the checks
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quit(*program);
  // The output belongs to the second program, so the first run's line cannot appear in it.
  EXPECT_EQ(program->error_output().find("KVT-1610 migration: lifted"), std::string::npos);
  // The time catches a rewrite with identical content, which the text comparisons below would
  // miss.
  EXPECT_EQ(fs::last_write_time(root() / "meetings/new/speakers.json"), stamp);
  EXPECT_EQ(read_file(root() / "meetings/new/speakers.json"), speakers);
  EXPECT_EQ(read_file(root() / "meetings/new/corrections.json"), corrections);
}

}  // namespace
}  // namespace kelvanto::app::testing
