// Vault files that are not what their names say: a FIFO and files of a gigabyte, read by the real
// server without hanging it or taking its memory; a copied note and a name that is not UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../../platform/tests/peak_memory.hpp"
#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

const std::string kWeekly = "01JNKQ8Y9X2V3W4T5R6P7M8N9A";
const std::string kNext = "01JNKQ8Y9X2V3W4T5R6P7M8N9D";

void make_sparse(const std::filesystem::path& path, std::string_view head, off_t size) {
  write_file(path, std::string(head));
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(OddVaultFiles, AFifoAndGigabyteFilesAreRefusedAndTheRestIsServed) {
  TempDir temp;
  const auto vault = copy_fixture_vault("tools-vault", temp.path());
  const auto meetings = vault / "meetings";
  std::filesystem::remove(meetings / "2025-03-04T0930-weekly" / "transcript.json");
  ASSERT_EQ(::mkfifo((meetings / "2025-03-04T0930-weekly" / "transcript.json").c_str(), 0600), 0);
  make_sparse(meetings / "2025-03-05T0000-next" / "transcript.json", "{\"segments\": [", off_t{1} << 30);
  make_sparse(meetings / "2025-03-06T0900-huge.md",
              "---\nid: 01JNKQ8Y9X2V3W4T5R6P7M8N9Z\ntitle: Huge\nstarted_at: 2025-03-06T09:00:00Z\n---\n\n",
              off_t{1} << 30);
  ASSERT_EQ(::mkfifo((meetings / "2025-03-07T0900-pipe.md").c_str(), 0600), 0);

  ToolServer server(temp.path(), vault);
  for (const auto& id : {kWeekly, kNext}) {
    SCOPED_TRACE(id);
    const auto segments = server.call("get_transcript_segments", {{"meeting_id", id}});
    EXPECT_TRUE(segments.is_error || segments.value.value("ok", true) == false) << segments.text;
    const auto meeting = server.call("get_meeting", {{"id", id}, {"include_transcript", true}});
    EXPECT_FALSE(meeting.value.contains("transcript_segments")) << meeting.text;
  }
  EXPECT_TRUE(server.rpc("ping").contains("result"));
  // The start-up scan skipped the two odd notes and indexed the others.
  const auto listed = server.call("search_meetings", Json::object());
  EXPECT_EQ(listed.value.at("meetings").size(), 5u) << listed.text;
  EXPECT_LT(platform::testing::peak_rss_kib(server.pid()), 200 * 1024);
}

// A note copied in a file manager and a file name that is not UTF-8: each start of the server
// serves the same copy, and the odd name is left out rather than listed and then not found.
TEST(OddVaultFiles, ACopiedNoteIsServedTheSameAtEachStartAndANonUtf8NameIsSkipped) {
  TempDir temp;
  const auto vault = copy_fixture_vault("tools-vault", temp.path());
  const auto meetings = vault / "meetings";
  std::filesystem::copy_file(meetings / "2025-03-04T0930-weekly.md",
                             meetings / "2025-03-04T0930-weekly copy.md");
  write_file(
      meetings / "caf\xe9.md",
      "---\nid: 01JNKQ8Y9X2V3W4T5R6P7M8NL1\ntitle: Latin-1\nstarted_at: 2025-03-08T09:00:00Z\n---\n\nx\n");
  std::optional<std::string> first;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    ToolServer server(temp.path(), vault);
    const auto listed = server.call("search_meetings", Json::object());
    EXPECT_EQ(listed.value.at("meetings").size(), 5u) << listed.text;
    EXPECT_EQ(listed.text.find("Latin-1"), std::string::npos) << listed.text;
    const auto meeting = server.call("get_meeting", {{"id", kWeekly}});
    EXPECT_FALSE(meeting.is_error) << meeting.text;
    if (!first) first = meeting.text;
    EXPECT_EQ(meeting.text, *first);
    EXPECT_TRUE(server.call("get_meeting", {{"id", "01JNKQ8Y9X2V3W4T5R6P7M8NL1"}}).is_error);
  }
}

}  // namespace
}  // namespace kelvanto::mcp::testing
