// Importing an outside recording through the running program, with the headless dialog.
#include <cstdio>
#include <cstdlib>

#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::ordered_json;

// Runs a fixed command line of our own (no outside input in it) and gives its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    // Closing waits for the command and yields its exit status, so a failing ffmpeg, flac or
    // metaflac run fails the test here. The loop above has read to the end of the output first.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

// The headless dialog takes its choice from the dialog_answers() file, so a test writes the path
// there before it calls the command. A line with nothing on it stands for a dialog closed without
// a choice.
class ImportBridgeTest : public NoteBridgeTest {
 protected:
  void answer(const fs::path& path) { write_file(dialog_answers(), path.string() + "\n"); }
  void acknowledge() { ok("acknowledge_recording_consent"); }
  ordered_json import_error() {
    // The expectation below does not stop the test: an object reply without the key gives null
    // here, and the caller's comparison then fails too.
    auto reply = call("import_audio");
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    return reply["error"];
  }
  // Recording folders of drafts: none may outlive a failed import.
  std::size_t capture_folders() const {
    std::size_t folders = 0;
    std::error_code error;
    // With the error code given, a captures folder that does not exist yields an empty range
    // instead of an exception, so it counts as zero.
    for (const auto& entry : fs::directory_iterator(root() / ".kelvanto" / "captures", error)) {
      folders += entry.is_directory() ? 1 : 0;
    }
    return folders;
  }
};

TEST_F(ImportBridgeTest, ConsentComesFirstAndAClosedDialogCreatesNothing) {
  answer(dir.path() / "anything.wav");
  EXPECT_EQ(import_error().dump(), R"({"kind":"read_failure","message":"ConsentRequired"})");
  EXPECT_EQ(read_file(dialog_answers()), (dir.path() / "anything.wav").string() + "\n");  // no dialog opened

  acknowledge();
  write_file(dialog_answers(), "\n");
  // Closing the dialog is a normal outcome: the reply is null, not an error, and the four notes of
  // the fixture stay as they were.
  EXPECT_EQ(ok("import_audio"), nullptr);
  EXPECT_EQ(ok("list_notes").size(), 4U);
  EXPECT_EQ(capture_folders(), 0U);
}

TEST_F(ImportBridgeTest, AStereoMp3BecomesAFortyEightKilohertzStereoNote) {
  // The upper-case extension must be accepted like a lower-case one, and the title is the file
  // name without it. The space is why the shell commands put paths in single quotes.
  const auto source = dir.path() / "Team sync.MP3";
  output_of(
      "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -ac 2 -c:a libmp3lame '" +
      source.string() + "'");
  acknowledge();
  answer(source);
  const auto reply = ok("import_audio");
  // This check is fatal because the lookups below need an object; a null reply would break them.
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"note", "passthrough", "duration_ms"}));
  EXPECT_EQ(reply["note"]["title"], "Team sync");
  EXPECT_EQ(reply["passthrough"], false);
  // MP3 stores whole frames of 1152 samples, 24 ms each at 48 kHz, and the encoder adds padding,
  // so one second may come back slightly longer. Anything from 920 to 1080 ms passes.
  EXPECT_NEAR(reply["duration_ms"].get<double>(), 1000.0, 80.0);

  const auto note = read_file(root() / reply["note"]["path"].get<std::string>());
  EXPECT_NE(note.find("- imported"), std::string::npos) << note;
  const auto audio = ok("note_audio_path", {{"id", reply["note"]["id"]}}).get<std::string>();
  // The test mode decodes the whole file and exits with an error if it is damaged, so the status
  // check in output_of is the assertion.
  output_of("flac -t -s '" + audio + "'");
  EXPECT_EQ(output_of("metaflac --show-sample-rate --show-channels --show-bps '" + audio + "'"),
            "48000\n2\n16\n");
}

TEST_F(ImportBridgeTest, FailuresCarryTheirKindsMessageAndLeaveNoRecording) {
  acknowledge();
  write_file(dir.path() / "notes.txt", "text");
  // The extension is a supported one, but 4096 letters hold no MP3 frame, so this gets past the
  // type check and fails as corrupt.
  write_file(dir.path() / "broken.mp3", std::string(4096, 'x'));
  // Sparse: the size check is all they reach. Exactly 2 GiB passes it and then holds no audio.
  for (const auto& [name, size] :
       {std::pair{"exact.wav", 2'147'483'648ULL}, std::pair{"huge.wav", 2'147'483'649ULL}}) {
    // resize_file works only on an existing file, so an empty one is made first and then extended.
    write_file(dir.path() / name, "");
    fs::resize_file(dir.path() / name, size);
  }
  // A header and no samples; and one frame over twelve hours at 1 Hz.
  output_of("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 0 -c:a pcm_s16le '" +
            (dir.path() / "silent.wav").string() + "'");
  // At one byte per sample and one sample per second, 43,201 bytes last 43,201 seconds; twelve
  // hours are 12 × 3600 = 43,200. The value 0x80 is the midpoint of unsigned 8-bit audio, which is
  // silence.
  write_file(dir.path() / "slow.raw", std::string(43'201, '\x80'));
  output_of("ffmpeg -v error -f u8 -ar 1 -ac 1 -i '" + (dir.path() / "slow.raw").string() +
            "' -c:a pcm_u8 '" + (dir.path() / "slow.wav").string() + "'");
  const std::string corrupt = "This recording appears to be damaged and couldn't be read.";
  const std::string too_large = "This recording is too large to import.";
  struct Case {
    fs::path source;
    std::string kind, message;
  };
  // The size and length limits share one kind and message, while a file without samples is "empty"
  // and not "corrupt".
  const Case cases[] = {
      {dir.path() / "notes.txt", "unsupported",
       "This file type isn't supported. Choose a WAV, MP3, M4A, or FLAC recording."},
      {dir.path() / "gone.wav", "read_failure",
       "The file couldn't be opened. Check that it still exists and you have permission to read it."},
      {dir.path() / "broken.mp3", "corrupt", corrupt},
      {dir.path() / "exact.wav", "corrupt", corrupt},
      {dir.path() / "huge.wav", "too_large", too_large},
      {dir.path() / "slow.wav", "too_large", too_large},
      {dir.path() / "silent.wav", "empty", "This file doesn't contain any audio."},
  };
  // Consent given once holds for the whole loop. Each round needs a fresh answer, and the folder
  // count is checked every time so that a leftover is reported with the source that caused it.
  for (const auto& c : cases) {
    answer(c.source);
    // Objects of ordered_json compare in key order, so "kind" must come before "message".
    EXPECT_EQ(import_error(), (ordered_json{{"kind", c.kind}, {"message", c.message}})) << c.source;
    EXPECT_EQ(capture_folders(), 0U) << c.source;
  }
}

class WavRecordingImportTest : public ImportBridgeTest {
 protected:
  // The constructor runs before SetUp, so the variable is already set for a program started there.
  WavRecordingImportTest() { extra_environment["KELVANTO_RECORDING_FORMAT"] = "wav"; }
};

// With WAV recordings a 16-bit WAV becomes the note's recording unchanged.
TEST_F(WavRecordingImportTest, SixteenBitWavIsCopiedByteForByte) {
  // The spaces around the name are deliberate: the title must come out trimmed, as "Board call".
  const auto source = dir.path() / "  Board call .wav";
  output_of(
      "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.5:sample_rate=44100 -ac 2 "
      "-c:a pcm_s16le '" +
      source.string() + "'");
  acknowledge();
  answer(source);
  const auto reply = ok("import_audio");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["passthrough"], true);
  // PCM has no encoder padding, so the length is exact: 22,050 frames at 44,100 Hz are 500 ms.
  EXPECT_EQ(reply["duration_ms"], 500);
  EXPECT_EQ(reply["note"]["title"], "Board call");
  const auto audio = ok("note_audio_path", {{"id", reply["note"]["id"]}}).get<std::string>();
  EXPECT_TRUE(audio.ends_with("/audio.wav")) << audio;
  // Comparing whole files covers the header as well as the samples.
  EXPECT_EQ(read_file(audio), read_file(source));
}

TEST_F(ImportBridgeTest, FolderPickerAnswersThePathOrNull) {
  answer(dir.path() / "chosen");
  // A starting directory that does not exist must not make the command fail.
  EXPECT_EQ(ok("pick_folder", {{"title", "Data folder"}, {"startingDirectory", "/no/such/dir"}}),
            (dir.path() / "chosen").string());
  write_file(dialog_answers(), "\n");
  // Both arguments may be left out, and a closed dialog gives null as it does for an import.
  EXPECT_EQ(ok("pick_folder"), nullptr);
}

}  // namespace
}  // namespace kelvanto::app::testing
