/*
 * Pins the exact JSON text that note_summaries_to_json gives for a list of rows. A fully filled
 * row and a nearly bare one go through a single call, so one expected string fixes key order,
 * quote escaping and the treatment of unset fields. An empty list and an error passed in place of
 * the rows are checked apart.
 */
#include "kelvanto/vault/note_summary.hpp"

#include <gtest/gtest.h>

#include "files_test_support.hpp"

namespace kelvanto::vault {
namespace {

NoteRow full_row() {
  NoteRow row;
  row.id = "01HF7YAT000000000000000002";
  row.title = "Budget \"review\"";
  row.started_at = testing::utc("2025-03-05T14:07:09.250Z");
  row.duration_seconds = 1832;
  row.rel_path = "meetings/2025/03/2025-03-05T1407-budget.md";
  row.audio_rel = "./2025-03-05T1407-budget/audio.flac";
  row.transcript_rel = "./2025-03-05T1407-budget/transcript.json";
  row.has_transcript = true;
  row.summary_line = "Budget.";
  row.participants = {"Ana", "Bo"};
  row.tags = {"budget"};
  row.speaker_count = 2;
  row.participants_attribution = {{"S1", "Ana"}};
  row.processing_status = "transcription_failed";
  return row;
}

TEST(NoteSummaries, RowsBecomeOneCompactArray) {
  NoteRow bare;
  bare.id = "b";
  bare.title = "Bare";
  bare.rel_path = "b.md";
  const auto text = note_summaries_to_json(std::vector<NoteRow>{full_row(), bare});
  ASSERT_TRUE(text);
  // The bare row shows two ways an unset field comes out. Duration, audio and transcript stay as
  // null, while summary_line, speaker_count and processing_status lose their key altogether. Empty
  // lists and maps are still written, as [] and {}. An unset start prints as the epoch without a
  // fraction, whereas the full row keeps its .250.
  EXPECT_EQ(
      *text,
      R"([{"id":"01HF7YAT000000000000000002","title":"Budget \"review\"","started_at":"2025-03-05T14:07:09.250Z",)"
      R"("duration_seconds":1832,"path":"meetings/2025/03/2025-03-05T1407-budget.md",)"
      R"("audio":"./2025-03-05T1407-budget/audio.flac","transcript":"./2025-03-05T1407-budget/transcript.json",)"
      R"("has_transcript":true,"summary_line":"Budget.","participants":["Ana","Bo"],"tags":["budget"],)"
      R"("speaker_count":2,"participant_attribution":{"S1":"Ana"},"processing_status":"transcription_failed"},)"
      R"({"id":"b","title":"Bare","started_at":"1970-01-01T00:00:00Z","duration_seconds":null,"path":"b.md",)"
      R"("audio":null,"transcript":null,"has_transcript":false,"participants":[],"tags":[],)"
      R"("participant_attribution":{}}])");
}

TEST(NoteSummaries, EmptyListAndErrorsPassThrough) {
  EXPECT_EQ(note_summaries_to_json(std::vector<NoteRow>{}), "[]");
  EXPECT_EQ(note_summaries_to_json(std::unexpected(std::string("sqlite: disk I/O error"))),
            std::unexpected(std::string("sqlite: disk I/O error")));
}

}  // namespace
}  // namespace kelvanto::vault
