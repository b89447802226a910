// Vault files that are not what their names say (a FIFO, files of a gigabyte) through the real
// program: every call still answers and the start-up scan indexes the other notes.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "../../../platform/tests/peak_memory.hpp"
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

constexpr const char* kPipeId = "01HF7YAT000000000000000010";
constexpr const char* kHugeTranscriptId = "01HF7YAT000000000000000011";
constexpr const char* kPipeAudioId = "01HF7YAT000000000000000013";
constexpr const char* kPipeAudioRel = "meetings/2026/03/2026-03-20T1400-pipe-audio/audio.flac";

// `stem` names the folder beside the note that holds its transcript; the link is relative to the
// note.
std::string note_with_transcript(const char* id, const std::string& stem) {
  return std::string("---\nid: ") + id + "\ntitle: Odd\nstarted_at: 2026-03-20T10:00:00Z\ntranscript: ./" +
         stem + "/transcript.json\n---\n\nBody.\n";
}

// The odd files are made in the constructor, before `SetUp` starts the program, so that the
// start-up scan already meets them.
class OddFilesBridgeTest : public NoteBridgeTest {
 protected:
  OddFilesBridgeTest() {
    const fs::path month = root() / "meetings/2026/03";
    write_file(month / "2026-03-20T1000-pipe.md", note_with_transcript(kPipeId, "2026-03-20T1000-pipe"));
    fs::create_directories(month / "2026-03-20T1000-pipe");
    // A plain open of a FIFO for reading waits until somebody opens it for writing. Nobody does
    // here, so a thread that opened it that way would never come back.
    EXPECT_EQ(::mkfifo((month / "2026-03-20T1000-pipe/transcript.json").c_str(), 0600), 0);
    write_file(month / "2026-03-20T1100-big.md",
               note_with_transcript(kHugeTranscriptId, "2026-03-20T1100-big"));
    sparse(month / "2026-03-20T1100-big/transcript.json", "{\"segments\": [");
    // The header is well formed and has an id, so only the size can keep this note out of the
    // list.
    sparse(month / "2026-03-20T1200-huge.md",
           "---\nid: 01HF7YAT000000000000000012\ntitle: Huge\nstarted_at: 2026-03-20T12:00:00Z\n---\n\n");
    EXPECT_EQ(::mkfifo((month / "2026-03-20T1300-fifo.md").c_str(), 0600), 0);
    write_file(month / "2026-03-20T1400-pipe-audio.md",
               std::string("---\nid: ") + kPipeAudioId +
                   "\ntitle: Pipe audio\nstarted_at: 2026-03-20T14:00:00Z\nduration_seconds: 60\n"
                   "audio: ./2026-03-20T1400-pipe-audio/audio.flac\n---\n\nBody.\n");
    fs::create_directories(month / "2026-03-20T1400-pipe-audio");
    // Only the recording is a FIFO; the note itself is ordinary and must still be listed.
    EXPECT_EQ(::mkfifo((root() / kPipeAudioRel).c_str(), 0600), 0);
  }

  static void sparse(const fs::path& path, const std::string& head) {
    write_file(path, head);
    // Grows the file to 1 << 30 = 1073741824 bytes without writing them: on file systems with
    // sparse files it takes little disk space, yet a reader gets the full gigabyte, zeros after
    // the head.
    EXPECT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  }
};

// AddressSanitizer's shadow memory and quarantine add their own share; a gigabyte read still goes past.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakKib = 800 * 1024;
#else
// 409600 KiB, well under the 1048576 KiB of one such file, so holding a whole one in memory goes
// past the limit.
constexpr long kPeakKib = 400 * 1024;
#endif

TEST_F(OddFilesBridgeTest, FifosAndGigabyteFilesAreRefusedWhileEveryCallAnswers) {
  // More calls than the runtime has workers: none of them may be held by the FIFO.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(error("get_transcript", {{"id", kPipeId}}).empty());
  EXPECT_FALSE(error("get_transcript", {{"id", kHugeTranscriptId}}).empty());
  EXPECT_TRUE(call("get_settings").contains("ok"));
  std::vector<std::string> ids;
  for (const auto& note : ok("list_notes")) ids.push_back(note["id"]);
  // Sorted because the order of the list is not what is tested. The ids ending in 10, 11 and 13
  // are there; 12, the gigabyte note, and the FIFO named as a note are not.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{kWeeklyId, kStandupId, kEscapeId, kRetroId, kPipeId,
                                           kHugeTranscriptId, kPipeAudioId}));
  // Read last, while the process still lives, so the peak covers the start-up scan and all the
  // calls above.
  EXPECT_LT(platform::testing::peak_rss_kib(program->pid()), kPeakKib);
}

// Every byte but letters, digits, '.' and '-' is percent-encoded, slashes too, so the file path
// becomes one URL segment: "/a_b" gives "/asset/%2Fa%5Fb". The bytes are taken as unsigned because
// `isalnum` is undefined for negative values.
std::string asset_path(const fs::path& file) {
  std::string out = "/asset/";
  for (const unsigned char c : file.string()) {
    out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                   : fmt::format("%{:02X}", static_cast<unsigned>(c));
  }
  return out;
}

TEST_F(OddFilesBridgeTest, AFifoNamedLikeARecordingIsRefusedAndQuitEndsTheProgram) {
  auto http = program->client();
  for (int i = 0; i < 12; ++i) {
    const auto asset = http.Get(asset_path(root() / kPipeAudioRel).c_str(),
                                {{"Authorization", "Bearer " + program->token()}});
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 404);
    EXPECT_FALSE(error("transcribe_note", {{"noteId", kPipeAudioId}}).empty());
  }
  EXPECT_TRUE(call("list_notes").contains("ok"));
  EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  // A thread still waiting on the FIFO could hold up the exit; five seconds is the limit.
  EXPECT_EQ(program->wait_for_exit(std::chrono::seconds(5)), 0) << program->error_output();
  // Keeps `TearDown` from sending a second quit to a program that has gone.
  program.reset();
}

}  // namespace
}  // namespace kelvanto::app::testing
