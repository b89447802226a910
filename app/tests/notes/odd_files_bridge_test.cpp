// Vault files that are not what their names say (a FIFO, files of a gigabyte) through the real
// program: every call still answers and the start-up scan indexes the other notes.
#include <sys/stat.h>
#include <unistd.h>

#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

constexpr const char* kPipeId = "01HF7YAT000000000000000010";
constexpr const char* kHugeTranscriptId = "01HF7YAT000000000000000011";

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

std::string note_with_transcript(const char* id, const std::string& stem) {
  return std::string("---\nid: ") + id + "\ntitle: Odd\nstarted_at: 2026-03-20T10:00:00Z\ntranscript: ./" +
         stem + "/transcript.json\n---\n\nBody.\n";
}

class OddFilesBridgeTest : public NoteBridgeTest {
 protected:
  OddFilesBridgeTest() {
    const fs::path month = root() / "meetings/2026/03";
    write_file(month / "2026-03-20T1000-pipe.md", note_with_transcript(kPipeId, "2026-03-20T1000-pipe"));
    fs::create_directories(month / "2026-03-20T1000-pipe");
    EXPECT_EQ(::mkfifo((month / "2026-03-20T1000-pipe/transcript.json").c_str(), 0600), 0);
    write_file(month / "2026-03-20T1100-big.md",
               note_with_transcript(kHugeTranscriptId, "2026-03-20T1100-big"));
    sparse(month / "2026-03-20T1100-big/transcript.json", "{\"segments\": [");
    sparse(month / "2026-03-20T1200-huge.md",
           "---\nid: 01HF7YAT000000000000000012\ntitle: Huge\nstarted_at: 2026-03-20T12:00:00Z\n---\n\n");
    EXPECT_EQ(::mkfifo((month / "2026-03-20T1300-fifo.md").c_str(), 0600), 0);
  }

  static void sparse(const fs::path& path, const std::string& head) {
    write_file(path, head);
    EXPECT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  }
};

// AddressSanitizer's shadow memory and quarantine add their own share; a gigabyte read still goes past.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakKib = 800 * 1024;
#else
constexpr long kPeakKib = 400 * 1024;
#endif

TEST_F(OddFilesBridgeTest, FifosAndGigabyteFilesAreRefusedWhileEveryCallAnswers) {
  // More calls than the runtime has workers: none of them may be held by the FIFO.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(error("get_transcript", {{"id", kPipeId}}).empty());
  EXPECT_FALSE(error("get_transcript", {{"id", kHugeTranscriptId}}).empty());
  EXPECT_TRUE(call("get_settings").contains("ok"));
  std::vector<std::string> ids;
  for (const auto& note : ok("list_notes")) ids.push_back(note["id"]);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{kWeeklyId, kStandupId, kEscapeId, kRetroId, kPipeId,
                                           kHugeTranscriptId}));
  EXPECT_LT(peak_rss_kib(program->pid()), kPeakKib);
}

}  // namespace
}  // namespace kelvanto::app::testing
