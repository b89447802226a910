// Saving an edited transcript through the running program.
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;

// An edit as a client might send it: a changed text, a new segment without id or speaker but with
// an unknown key, and its own values for the hash and the edit time, which are not the client's to
// set.
json edited_document() {
  auto doc = json::parse(kTranscriptJson);
  doc["segments"][0]["text"] = "hello edited";
  doc["segments"].push_back({{"start_ms", 1000}, {"end_ms", 2000}, {"text", "second"}, {"extra", 1}});
  doc["machine_hash"] = "forged";
  doc["edited_at"] = "2000-01-01T00:00:00Z";
  return doc;
}

TEST_F(NoteBridgeTest, SavedTranscriptKeepsTheStoredHashAndIsStampedEdited) {
  const auto summary = ok("save_transcript", {{"id", kWeeklyId}, {"doc", edited_document()}});
  EXPECT_EQ(summary["id"], kWeeklyId);
  const auto stored = ok("get_transcript", {{"id", kWeeklyId}});
  // The hash comes from the stored file, not from the "forged" one sent.
  EXPECT_EQ(stored["machine_hash"], "abc");
  EXPECT_NE(stored["edited_at"], "2000-01-01T00:00:00Z");
  ASSERT_EQ(stored["segments"].size(), 2U);
  // Comparing the dump also fixes the key order, and shows that the unknown key is gone and that
  // absent fields are not filled in as null.
  EXPECT_EQ(stored["segments"][1].dump(), R"({"start_ms":1000,"end_ms":2000,"text":"second"})");
  const auto note = read_file(root() / kWeeklyRel);
  EXPECT_NE(note.find("hello edited"), std::string::npos) << note;
  EXPECT_NE(note.find("processing_status: transcribed"), std::string::npos) << note;
  // The new text is found at once, so the save updates the search index along with the files.
  ASSERT_EQ(ok("search_notes", {{"query", "second"}}).size(), 1U);
}

// A broken stored file does not stop the save; the stored hash is then none.
TEST_F(NoteBridgeTest, SavingOverABrokenTranscriptStoresNoHash) {
  auto doc = edited_document();
  doc["segments"] = json::array();
  ok("save_transcript", {{"id", kStandupId}, {"doc", doc}});
  const auto stored = ok("get_transcript", {{"id", kStandupId}});
  // The "forged" hash must not fill the gap either.
  EXPECT_FALSE(stored.contains("machine_hash")) << stored.dump();
  EXPECT_EQ(stored["segments"], json::array());
}

TEST_F(NoteBridgeTest, SaveTranscriptRefusals) {
  const auto doc = edited_document();
  EXPECT_EQ(error("save_transcript", {{"id", "01NOPE"}, {"doc", doc}}), "note 01NOPE not found");
  // The retro note's header has no transcript link, so there is no file to save to.
  EXPECT_EQ(error("save_transcript", {{"id", kRetroId}, {"doc", doc}}),
            std::string("note ") + kRetroId + " has no transcript to save");
  // Times must be whole and not negative; each value is tried in an otherwise valid document.
  for (const auto& bad : {json(1.5), json(-1)}) {
    auto broken = doc;
    broken["segments"][0]["start_ms"] = bad;
    EXPECT_TRUE(error("save_transcript", {{"id", kWeeklyId}, {"doc", broken}})
                    .starts_with("invalid args `doc` for command `save_transcript`: "));
  }
  // The text sent was "hello edited", so the old one shows that the refused saves wrote nothing.
  EXPECT_EQ(ok("get_transcript", {{"id", kWeeklyId}})["segments"][0]["text"], "hello");
}

}  // namespace
}  // namespace kelvanto::app::testing
