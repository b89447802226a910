/*
 * Pins the agent manifest as an exact text, then tries its writer under load and on a folder it
 * cannot create. The golden text is the file for an empty vault at a fixed time, and the test for
 * other values derives its text from it by replacing the time and the count. The threaded test
 * looks only at success and wholeness, because the last writer is not fixed.
 */
#include "kelvanto/vault/manifest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "index_test_support.hpp"
#include "kelvanto/base/json.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;

// The comparison is byte for byte, so key order, indentation and the line feed after the closing
// brace all count. A new key or capability in the writer needs the same change here.
constexpr std::string_view kGolden = R"({
  "manifest_schema_version": 1,
  "frontmatter_schema_version": 2,
  "transcript_schema_version": 1,
  "relational_schema_version": 1,
  "generated_at": "2025-03-05T14:07:09.250Z",
  "note_count": 0,
  "normalized_keys": [
    "summary",
    "action_items",
    "decisions",
    "chapters",
    "topics",
    "participants",
    "speaker_map",
    "participant_attribution",
    "calendar",
    "source_app",
    "recording_channels",
    "capture_health",
    "processing_status",
    "meeting_type",
    "participant_meta"
  ],
  "capabilities": [
    {
      "id": "list_meetings",
      "description": "List meetings with id, title, start time, participants, and tags.",
      "tool": "meetings.list"
    },
    {
      "id": "read_meeting",
      "description": "Read one meeting's frontmatter (summary, action items, decisions) and body by id.",
      "tool": "meetings.read"
    },
    {
      "id": "read_transcript",
      "description": "Read a meeting's transcript segments with stable segment ids, timings, and speakers.",
      "tool": "transcripts.read"
    },
    {
      "id": "search_notes",
      "description": "Full-text search across note bodies and transcripts (SQLite FTS5).",
      "tool": "search.fulltext"
    },
    {
      "id": "list_tags",
      "description": "Enumerate the topic tags used across the vault.",
      "tool": "tags.list"
    },
    {
      "id": "list_claims",
      "description": "List eval-gated claims with transcript-segment citations.",
      "tool": "relations.claims"
    },
    {
      "id": "topic_timeline",
      "description": "Read citation-bearing facts related to a topic across meetings.",
      "tool": "relations.topics"
    },
    {
      "id": "organization_mentions",
      "description": "Read citation-bearing facts linked to an organization.",
      "tool": "relations.organizations"
    }
  ],
  "access_default": "read-only"
}
)";

using testing::read_file;

TEST(Manifest, ExactFile) {
  testing::TempVault temp;
  // The quarter second is written with three digits, as 09.250Z in the golden text.
  base::FakeClock clock(testing::utc("2025-03-05T14:07:09.25Z"));
  ASSERT_TRUE(write_agent_manifest(temp.root(), 0, clock));
  EXPECT_EQ(read_file(manifest_path(temp.root())), kGolden);
  // A finished write must leave no temporary file beside the manifest.
  for (const auto& entry : fs::directory_iterator(temp.root() / ".kelvanto")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }

  // A whole second is written without a fraction, so the seven characters 09.250Z become 10Z. This
  // second write also shows that an existing manifest is replaced.
  clock.set(testing::utc("2025-03-05T14:07:10Z"));
  ASSERT_TRUE(write_agent_manifest(temp.root(), 7, clock));
  std::string expected(kGolden);
  expected.replace(expected.find("09.250Z"), 7, "10Z");
  expected.replace(expected.find("\"note_count\": 0"), 15, "\"note_count\": 7");
  EXPECT_EQ(read_file(manifest_path(temp.root())), expected);
}

// Agent servers each write it after their start-up scan, often at the same moment.
TEST(Manifest, WritersAtOnceAllSucceedAndLeaveOneWholeFile) {
  testing::TempVault temp;
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 8; ++writer) {
    // The loop counter is captured by value, since it moves on while the threads run; the failure
    // counter is shared and therefore atomic.
    writers.emplace_back([&, writer] {
      for (int round = 0; round < 20; ++round) {
        if (!write_agent_manifest(temp.root(), static_cast<std::uint64_t>(writer))) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(base::json::parse(read_file(manifest_path(temp.root()))));
  for (const auto& entry : fs::directory_iterator(temp.root() / ".kelvanto")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(Manifest, FolderThatCannotBeCreatedIsAnIoError) {
  testing::TempVault temp;
  // The root is itself a plain file, so no folder can be made below it.
  const fs::path root = temp.root() / "plain-file";
  testing::write_file(root, "x");
  auto written = write_agent_manifest(root, 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), VaultError::Kind::Io);
}

}  // namespace
}  // namespace kelvanto::vault
