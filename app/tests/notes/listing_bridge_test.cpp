// Listing, reading, search, status, a note's recording and reveal, and the stored transcript,
// through the running program.
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST_F(NoteBridgeTest, ListsNewestFirstWithTheLargerIdFirstOnTies) {
  auto notes = ok("list_notes");
  ASSERT_EQ(notes.size(), 4U);
  EXPECT_EQ(notes[0]["id"], kRetroId);
  // Once the newest note is checked it is dropped, so the indexes below are one less than in the
  // full list: the weekly note moves from 2 to 1.
  notes.erase(0);
  EXPECT_EQ(notes[0]["id"], kStandupId);
  EXPECT_EQ(notes[1]["id"], kWeeklyId);
  EXPECT_EQ(notes[2]["id"], kEscapeId);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys_of(notes[1]),
            (std::vector<std::string>{"id", "title", "started_at", "duration_seconds", "path", "audio",
                                      "transcript", "has_transcript", "summary_line", "participants", "tags",
                                      "participant_attribution"}));
  EXPECT_EQ(notes[1]["started_at"], "2026-03-10T14:00:00Z");
  EXPECT_EQ(notes[1]["duration_seconds"], 1800);
  EXPECT_EQ(notes[1]["path"], kWeeklyRel);
  // The recording is given relative to the folder of the note file, while "path" above is relative
  // to the vault root.
  EXPECT_EQ(notes[1]["audio"], "./2026-03-10T1400-weekly/audio.flac");
  EXPECT_EQ(notes[0]["duration_seconds"], nullptr);
  EXPECT_EQ(notes[0]["audio"], nullptr);

  // A single note has the same form as its list entry. An unknown id is answered with null, but a
  // call without an id is an error.
  EXPECT_EQ(ok("get_note", {{"id", kWeeklyId}}), notes[1]);
  EXPECT_EQ(ok("get_note", {{"id", "01NOPE"}}), nullptr);
  EXPECT_EQ(error("get_note"), "command get_note missing required key id");
}

TEST_F(NoteBridgeTest, SearchHonoursItsLimitAndRefusesBadOnes) {
  const auto hits = ok("search_notes", {{"query", "budget"}});
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0]["id"], kWeeklyId);
  // Zero is a valid limit that gives an empty list, whereas null counts as no limit given.
  EXPECT_EQ(ok("search_notes", {{"query", "budget"}, {"limit", 0}}), ordered_json::array());
  EXPECT_EQ(ok("search_notes", {{"query", "budget"}, {"limit", nullptr}}).size(), 1U);
  // A query of only spaces, quotes and punctuation has nothing to look for and gives an empty
  // list, not a syntax error.
  EXPECT_EQ(ok("search_notes", {{"query", "  \"\" ?! "}}), ordered_json::array());
  // Only non-negative integers pass. 10.0 is refused although its value is whole, because JSON
  // keeps it as a floating-point number, and "10" is refused as a string.
  for (const json& limit : {json(-1), json(10.5), json(10.0), json("10")}) {
    EXPECT_TRUE(error("search_notes", {{"query", "budget"}, {"limit", limit}})
                    .starts_with("invalid args `limit` for command `search_notes`: "))
        << limit.dump();
  }
}

TEST_F(NoteBridgeTest, VaultStatusReportsRootIdentityAndCount) {
  const auto status = ok("vault_status");
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"root", "info", "note_count"}));
  EXPECT_EQ(status["root"], root().string());
  EXPECT_EQ(keys_of(status["info"]), (std::vector<std::string>{"vault_id", "schema_version", "created_at"}));
  EXPECT_EQ(status["note_count"], 4);
}

// References from a header that lead out of the vault answer null, like a missing file.
TEST_F(NoteBridgeTest, RecordingAndTranscriptOnlyFromInsideTheVault) {
  // The reference ./2026-03-10T1400-weekly/audio.flac is resolved from the note's folder,
  // meetings/2026/03, and answered as a full path under the root.
  EXPECT_EQ(ok("note_audio_path", {{"id", kWeeklyId}}),
            (root() / "meetings/2026/03/2026-03-10T1400-weekly/audio.flac").string());
  // A note without a recording and an unknown id get the same null, so a caller cannot tell them
  // apart by the reply.
  EXPECT_EQ(ok("note_audio_path", {{"id", kStandupId}}), nullptr);
  EXPECT_EQ(ok("note_audio_path", {{"id", "01NOPE"}}), nullptr);
  EXPECT_EQ(ok("note_audio_path", {{"id", kEscapeId}}), nullptr);
  EXPECT_EQ(ok("get_transcript", {{"id", kEscapeId}}), nullptr);
}

TEST_F(NoteBridgeTest, TranscriptIsAnsweredInItsFileFormOrNull) {
  // Comparing the dumped text also checks key order, number format and that a null language is
  // written out, which a comparison of parsed values could miss.
  EXPECT_EQ(
      ok("get_transcript", {{"id", kWeeklyId}}).dump(),
      R"({"model":"small","language":null,"source_path":"/rec/audio.flac","source_sample_rate_hz":16000,)"
      R"("source_channels":1,"duration_ms":1000,"created_at":"2026-03-10T14:30:00Z","segments":[{"id":"seg-0",)"
      R"("start_ms":0,"end_ms":1000,"text":"hello","speaker":"S1","confidence":0.9}],"machine_hash":"abc"})");
  // A stored transcript that cannot be parsed is an error, unlike one that is absent, which gives
  // null.
  EXPECT_TRUE(error("get_transcript", {{"id", kStandupId}}).starts_with("json: "));
  EXPECT_EQ(ok("get_transcript", {{"id", "01NOPE"}}), nullptr);
  // The note stays listed while its transcript file goes, so null here shows that the file is
  // looked up on each call.
  fs::remove(root() / "meetings/2026/03/2026-03-10T1400-weekly/transcript.json");
  EXPECT_EQ(ok("get_transcript", {{"id", kWeeklyId}}), nullptr);
}

TEST_F(NoteBridgeTest, RevealShowsOnlyNoteFilesInsideTheVault) {
  EXPECT_EQ(error("reveal_note_in_finder", {{"id", "01NOPE"}}), "note not found: 01NOPE");
  EXPECT_EQ(ok("reveal_note_in_finder", {{"id", kWeeklyId}}), nullptr);
  // The log holds one line for each reveal, so an exact match also shows that the unknown id above
  // launched nothing. The root is made canonical because a temporary directory may itself be
  // reached through a link, as on macOS.
  EXPECT_EQ(read_file(reveal_log()), "-R " + (fs::canonical(root()) / kWeeklyRel).string() + "\n");

  // The note is still known by its id, but its path can no longer be resolved, which gives a
  // different error from an unknown id.
  fs::remove(root() / kStandupRel);
  EXPECT_TRUE(error("reveal_note_in_finder", {{"id", kStandupId}})
                  .starts_with("cannot resolve note path: No such file"));

  // The note file is a link to a file outside the vault.
  fs::remove(root() / kWeeklyRel);
  // The link's own path lies inside the vault; only following it to its target shows that it leads
  // out.
  fs::create_symlink(dir.path() / "outside" / "audio.flac", root() / kWeeklyRel);
  EXPECT_EQ(error("reveal_note_in_finder", {{"id", kWeeklyId}}),
            "refusing to reveal a path outside the vault");
  // The log still has just the first line, so neither the missing file nor the link was revealed.
  EXPECT_EQ(read_file(reveal_log()), "-R " + (fs::canonical(root()) / kWeeklyRel).string() + "\n");
}

}  // namespace
}  // namespace kelvanto::app::testing
