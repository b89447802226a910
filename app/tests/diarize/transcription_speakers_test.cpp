/*
 * Pins the exact text of the speaker payload, so a reordered key shows up as a failure, and a band
 * without a name must leave the key out, not write null.
 */
#include "kelvanto/app/diarize/transcription_speakers.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app {
namespace {

TEST(TranscriptionSpeakers, PayloadKeysInOrderAndNameOnlyWhenPresent) {
  const std::vector<SpeakerBand> bands{{0, 1500, 0, "A", std::nullopt}, {1500, 4000, 1, "B", "Dana"}};
  EXPECT_EQ(transcription_speakers_payload("01DRAFT", bands, 2, true).dump(),
            R"({"draft_id":"01DRAFT","bands":[{"start_ms":0,"end_ms":1500,"speaker":0,"label":"A"},)"
            R"({"start_ms":1500,"end_ms":4000,"speaker":1,"label":"B","name":"Dana"}],"speaker_count":2,)"
            R"("provisional":true})");
}

}  // namespace
}  // namespace kelvanto::app
