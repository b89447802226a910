/*
 * Checks how a transcript becomes plain text and JSON and how it is saved beside its note. The
 * first two tests call the conversions directly, without a vault. The last one saves the same
 * working copy twice, changing only its user_edited flag, so a difference between the two stored
 * files comes from that flag. Its note is written by hand and scanned before the first save, which
 * names the note by id alone.
 */
#include "kelvanto/app/pipeline/transcript_persist.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(TranscriptPersist, PlainTextKeepsEverySeparator) {
  // The middle segment stays empty but keeps both of its separators, hence the two spaces between
  // "a" and "b".
  std::vector<vault::TranscriptSegment> segments(3);
  segments[0].text = "a";
  segments[2].text = "b";
  EXPECT_EQ(transcript_plain_text(segments), "a  b");
  EXPECT_EQ(transcript_plain_text({}), "");
}

TEST(TranscriptPersist, WritesTheVaultsLayout) {
  vault::TranscriptDocument document;
  document.model = "tiny";
  document.source_path = "/rec/a.flac";
  document.created_at = base::UtcInstant::from_unix_millis(1'773'151'200'500);
  // An unset language is written as null, while an unset edit time, machine hash and schema
  // version are left out altogether. The half second of the timestamp is kept; a whole second, as
  // in the next test, is written without a fraction.
  EXPECT_EQ(serialize_transcript_document(document).value(),
            "{\n  \"model\": \"tiny\",\n  \"language\": null,\n  \"source_path\": \"/rec/a.flac\",\n"
            "  \"source_sample_rate_hz\": 0,\n  \"source_channels\": 0,\n  \"duration_ms\": 0,\n"
            "  \"created_at\": \"2026-03-10T14:00:00.500Z\",\n  \"segments\": []\n}");
}

// A user's edit survives the enrichment pass's save; machine output is stamped as such.
TEST(TranscriptPersist, AnEditedCopyKeepsItsEditMarks) {
  base::TempDir dir;
  const auto root = dir.path() / "vault";
  fs::create_directories(root / "meetings");
  std::ofstream(root / "meetings/m.md") << "---\nid: 01HF7YAT000000000000000001\ntitle: M\n"
                                           "started_at: 2026-03-10T14:00:00Z\n---\n\n";
  auto vault = vault::Vault::open(root, std::nullopt);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault::scan_and_index(**vault));

  TranscriptWorkingCopy copy;
  copy.document.model = "tiny";
  copy.document.segments = {{std::nullopt, 0, 10, "typed by hand", "Speaker 1", "Ana", std::nullopt}};
  copy.document.edited_at = base::UtcInstant::from_unix_millis(1'773'151'200'000);
  // Not a real hash, so finding it unchanged after the first save proves that an edited copy's
  // stamp is not computed anew.
  copy.document.machine_hash = "old";
  copy.markdown = "> Ana: typed by hand";
  copy.user_edited = true;
  ASSERT_EQ(persist_enriched_note(**vault, "01HF7YAT000000000000000001", copy, std::nullopt),
            PersistOutcome::saved);
  const auto path = fs::canonical(root) / "meetings/m/transcript.json";
  auto stored = nlohmann::json::parse(std::ifstream(path));
  EXPECT_EQ(stored["schema_version"], 1);
  EXPECT_EQ(stored["segments"][0]["id"], "seg-0");
  EXPECT_EQ(stored["edited_at"], "2026-03-10T14:00:00Z");
  EXPECT_EQ(stored["machine_hash"], "old");

  // The copy still carries its edit time and the "old" hash. With the flag off, the save drops the
  // first and replaces the second with the hash of the current segments.
  copy.user_edited = false;
  ASSERT_EQ(persist_enriched_note(**vault, "01HF7YAT000000000000000001", copy, std::nullopt),
            PersistOutcome::saved);
  stored = nlohmann::json::parse(std::ifstream(path));
  EXPECT_FALSE(stored.contains("edited_at"));
  EXPECT_EQ(stored["machine_hash"], vault::transcript_machine_hash(copy.document.segments));
  // An unknown note is reported through the outcome.
  EXPECT_EQ(persist_enriched_note(**vault, "01HF7YAT00000000000000000Z", copy, std::nullopt),
            PersistOutcome::failed);
}

}  // namespace
}  // namespace kelvanto::app::pipeline
