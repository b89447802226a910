// A recording that fills the disk, and one whose file lost its header in a crash: either way what
// reached the disk becomes a note with a valid recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// A microphone of noise (which FLAC cannot shrink), `pacing` "burst" to fill a disk at once.
std::string noise_mic(std::string_view pacing, std::uint64_t samples) {
  // The fixed seed repeats the same noise on every run with the same standard library, so the
  // encoded data does not vary by chance.
  std::mt19937 random(7);
  // The bounds lie inside the signed 16-bit range of the "I16" format, -32768 to 32767, so each
  // value fits a sample.
  std::uniform_int_distribution<int> value(-20000, 20000);
  json values = json::array();
  for (int i = 0; i < 4001; ++i) values.push_back(value(random));
  return json{{"devices",
               {{{"id", 0},
                 {"name", "Noise Mic"},
                 {"input", true},
                 {"format", {{"rate", 16000}, {"channels", 1}, {"sample", "I16"}}},
                 {"signal", {{"kind", "values"}, {"values", values}, {"samples", samples}}},
                 {"pacing", std::string(pacing)},
                 {"chunk", 320}}}},
              {"default_input", 0}}
      .dump();
}

// Each test gets its own temporary folder for the program's home, data folder, vault and audio
// description. A second program started within one test therefore finds what the first one left on
// disk.
class FullDiskTest : public ::testing::Test {
 protected:
  fs::path vault() const { return dir.path() / "vault"; }
  fs::path captures() const { return vault() / ".kelvanto" / "captures"; }

  // Writes audio.json anew on each call, so the microphone can differ between two starts over the
  // same folders. 16000 * 3600 samples are one hour at 16 kHz, while 0 gives a start that only has
  // to look at existing files.
  ProgramEnvironment environment(std::string_view pacing, std::uint64_t samples) const {
    testing::write_file(dir.path() / "audio.json", noise_mic(pacing, samples));
    return ProgramEnvironment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                               {"KELVANTO_VAULT", vault().string()},
                               {"HOME", (dir.path() / "home").string()},
                               {"KELVANTO_TEST_AUDIO", (dir.path() / "audio.json").string()},
                               {"KELVANTO_LOG", "info,kelvanto=debug"}},
                              std::nullopt};
  }

  static void consent(const Program& program) {
    ASSERT_TRUE(program.invoke("acknowledge_recording_consent").contains("ok"));
  }

  std::vector<fs::path> drafts() const {
    std::vector<fs::path> found;
    std::error_code error;
    // With the error code, a captures folder that does not exist gives an empty range instead of
    // an exception, so "no folder" and "no drafts" both count as empty.
    for (const auto& entry : fs::directory_iterator(captures(), error))
      if (entry.path().extension() == ".md") found.push_back(entry.path());
    return found;
  }

  // `flac -t` decodes the whole file without writing output and exits with 0 only when the stream
  // is sound, so this checks the frames as well as the header.
  static bool flac_verifies(const fs::path& file) {
    return std::system(("flac -t -s '" + file.string() + "' 2>/dev/null").c_str()) == 0;
  }

  // Writes zeros into `file` until the disk refuses more.
  static void fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, '\0');
    // A short write still counts as progress; the loop ends at the first write that takes nothing.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes then use up any remainder that the large blocks left.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

  // Runs after a failed assertion or a skip too, and before `dir` is destroyed. The flags limit it
  // to mounts that succeeded, and MNT_DETACH detaches a mount even while a process still has files
  // open on it.
  void TearDown() override {
    if (mounted) ::umount2(vault().c_str(), MNT_DETACH);
    if (data_mounted) ::umount2((dir.path() / "data").c_str(), MNT_DETACH);
  }

  TempDir dir;
  bool mounted = false;
  bool data_mounted = false;
};

TEST_F(FullDiskTest, AFullDiskEndsTheRecordingAndKeepsWhatWasWritten) {
  fs::create_directories(vault());
  // Only the vault sits on the small disk. 16-bit mono at 16 kHz is 32,000 bytes a second, so 2
  // MiB holds about 65 seconds of barely compressible noise, far less than the hour on offer: the
  // disk fills before the signal ends.
  if (::mount("tmpfs", vault().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  mounted = true;
  {
    Program program(environment("burst", 16000 * 3600));
    ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
    consent(program);
    EventStream events(program);
    // The stream must be connected before the capture starts, since the fault can follow within
    // moments.
    ASSERT_TRUE(events.wait_connected());
    ASSERT_TRUE(program.invoke("start_capture").contains("ok"));

    // Nobody stops it: the first write that fails does.
    const auto fault = events.wait_event("capture:fault");
    ASSERT_TRUE(fault) << program.error_output();
    const auto payload = json::parse(*fault);
    EXPECT_EQ(payload["kind"], "mixer_worker_fault");
    EXPECT_EQ(payload["partial"], true);
    const auto stopped = json::parse(events.wait_event("capture:stopped").value_or("{}"));
    // This is the system's text for ENOSPC, which ties the fault to the full disk rather than to
    // another failure of the recording.
    EXPECT_NE(stopped["capture_fault"]["detail"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << stopped.dump();
    EXPECT_GT(stopped["samples_written"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(program.invoke("capture_status"), json({{"ok", {{"state", "idle"}}}}));
    // The fault has already ended the recording, so a late stop is refused and cannot make a
    // second note.
    EXPECT_EQ(program.invoke("stop_capture"), json({{"error", "not capturing"}}));

    const auto notes = program.invoke("list_notes")["ok"];
    ASSERT_EQ(notes.size(), 1u) << program.error_output();
    EXPECT_EQ(notes[0]["id"], payload["note_id"]);
    const fs::path note = vault() / notes[0]["path"].get<std::string>();
    // A note's files lie beside it in a folder named after its stem: "a/b.md" has its audio at
    // "a/b/audio.flac".
    const fs::path audio = note.parent_path() / note.stem() / "audio.flac";
    EXPECT_TRUE(flac_verifies(audio));
    EXPECT_FALSE(fs::exists(note.parent_path() / note.stem() / ".reserve"));
    EXPECT_TRUE(drafts().empty());
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0);
  }
}

// The data folder (the index) full when the recording stops, the vault on another disk: the
// stop still makes the note, says the list could not take it, and leaves no draft; after the
// next start the list shows the note with its audio.
TEST_F(FullDiskTest, AFullDataFolderAtStopStillEndsInANoteWhoseAudioPlays) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // Here only the data folder is small; the vault stays on the temporary folder's own disk, so the
  // audio can still be written when the index cannot.
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  data_mounted = true;
  std::string note_id;
  {
    Program program(environment("realtime", 16000 * 3600));
    ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
    consent(program);
    EventStream events(program);
    ASSERT_TRUE(events.wait_connected());
    const auto started = program.invoke("start_capture");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const fs::path audio = captures() / started["ok"]["draft_id"].get<std::string>() / "audio.flac";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits until some audio is on disk, at most 20 seconds. 8000 bytes are about a quarter of a
    // second of this noise. Filling the disk only afterwards lets the start of the recording
    // succeed first.
    while (fs::file_size(audio) < 8000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    fill(data / "filler");

    const auto stopped = program.invoke("stop_capture");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << program.error_output();
    note_id = stopped["ok"]["note"]["id"];
    const auto stopped_event = json::parse(events.wait_event("capture:stopped").value_or("{}"));
    EXPECT_EQ(stopped_event["note"]["id"], note_id);
    const auto fault = json::parse(events.wait_event("capture:fault").value_or("{}"));
    // The kind names the index and not the audio, as the recording itself ended normally.
    EXPECT_EQ(fault["kind"], "index_write_failed") << fault.dump();
    EXPECT_NE(fault["message"].get<std::string>().find("could not be updated"), std::string::npos);
    EXPECT_TRUE(drafts().empty());
    const fs::path note = vault() / stopped["ok"]["note"]["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(note)) << note;
    EXPECT_TRUE(flac_verifies(note.parent_path() / note.stem() / "audio.flac"));
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0);
  }
  // Frees the data folder again, so that the next start has room to bring the list up to date.
  fs::remove(data / "filler");
  Program program(environment("realtime", 0));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  const auto notes = program.invoke("list_notes")["ok"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump() << program.error_output();
  EXPECT_EQ(notes[0]["id"], note_id);
  const fs::path note = vault() / notes[0]["path"].get<std::string>();
  EXPECT_TRUE(notes[0]["path"].get<std::string>().starts_with("meetings/")) << notes.dump();
  // The audio path comes from the list entry, relative to the note's folder, and is not derived
  // from the stem; this proves that the rebuilt entry knows its recording.
  EXPECT_TRUE(flac_verifies(note.parent_path() / notes[0]["audio"].get<std::string>())) << notes.dump();
  EXPECT_TRUE(drafts().empty());
  EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(), 0);
}

TEST_F(FullDiskTest, ADraftWhoseHeaderWasLostIsRecoveredFromItsFrames) {
  std::string draft_id;
  {
    Program program(environment("realtime", 16000 * 3600));
    ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
    consent(program);
    const auto started = program.invoke("start_capture");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    draft_id = started["ok"]["draft_id"];
    const fs::path audio = captures() / draft_id / "audio.flac";
    // Some frames reach the file, then the program dies.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::file_size(audio) < 30000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // SIGKILL cannot be caught, so none of the program's own closing steps run and the draft stays
    // as it was. Waiting for the exit ensures that nothing else writes the file while the test
    // alters it.
    kill(program.pid(), SIGKILL);
    program.wait_for_exit();
  }
  const fs::path audio = captures() / draft_id / "audio.flac";
  ASSERT_GT(fs::file_size(audio), 30000u);
  {
    std::string bytes = testing::read_file(audio);
    // A FLAC file opens with a 4-byte marker, a 4-byte block header and 34 bytes of stream
    // information, 42 in all. Overwriting them in place keeps the length, so the frames behind
    // them stay where they were.
    std::fill_n(bytes.begin(), 42, '\0');
    testing::write_file(audio, bytes);
  }
  Program program(environment("realtime", 0));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  // No command asks for the recovery: the start alone must have turned the draft into a listed
  // note.
  const auto notes = program.invoke("list_notes")["ok"];
  ASSERT_EQ(notes.size(), 1u) << program.error_output();
  const fs::path note = vault() / notes[0]["path"].get<std::string>();
  EXPECT_TRUE(flac_verifies(note.parent_path() / note.stem() / "audio.flac"));
  // The draft must be gone as well, or the same recording would exist both as a note and as a
  // draft.
  EXPECT_TRUE(drafts().empty());
  EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(), 0);
}

}  // namespace
}  // namespace kelvanto::app
