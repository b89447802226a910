// What a live correction leaves in the recording folder, and the voice sample it may carry.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvanto/app/diarize/live_diarize.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::app {
namespace {

// Checks the two halves of a live correction: choosing a voice sample from a speaker's stored
// pieces, and writing the correction into corrections.json. The sample tests build label state in
// memory and vary one condition at a time. The file tests write into a temporary directory and
// compare the stored text exactly, so key order and spacing count.
LiveLabelState speaker_with(std::vector<LivePiece> pieces) {
  LiveLabelState labels;
  labels.speakers[0].pieces = std::move(pieces);
  return labels;
}

TEST(LiveEnrollSample, NewestAgreeingPiecesUpToTwentySeconds) {
  // Oldest first. Walking back from the newest: 9 s taken, 25 s passed over, 8 s taken (17 s),
  // 5 s passed over (22 s would be too much), 3 s taken (20 s).
  const auto labels =
      speaker_with({{{1, 0.75f}, 3000}, {{1, 0}, 5000}, {{1, 0.5f}, 8000}, {{1, 0}, 25000}, {{1, 0}, 9000}});
  const auto sample = live_speaker_enroll_sample(labels, 0, true, true, nullptr);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->speech_ms, 20000u);
  // The mean gives each taken piece the same weight: (0.75 + 0.5 + 0) / 3. Weighting by speech
  // would give 0.3125 instead.
  EXPECT_EQ(sample->centroid, (std::vector<float>{1, 1.25f / 3.0f}));
}

TEST(LiveEnrollSample, AbsentWithoutVoiceConsentOrAgreement) {
  // Three agreeing pieces are enough for a sample, so the first three checks below fail only for
  // the argument each one changes.
  const std::vector<LivePiece> agreeing{{{1, 0}, 1000}, {{1, 0}, 1000}, {{1, 0}, 1000}};
  EXPECT_FALSE(live_speaker_enroll_sample(speaker_with(agreeing), 0, false, true, nullptr)) << "new person";
  EXPECT_FALSE(live_speaker_enroll_sample(speaker_with(agreeing), 0, true, false, nullptr)) << "no consent";
  EXPECT_FALSE(live_speaker_enroll_sample(speaker_with(agreeing), 1, true, true, nullptr)) << "no state";
  EXPECT_FALSE(
      live_speaker_enroll_sample(speaker_with({{{1, 0}, 1000}, {{1, 0}, 1000}}), 0, true, true, nullptr))
      << "two pieces";
  EXPECT_FALSE(live_speaker_enroll_sample(
      speaker_with({{{1, 0, 0}, 1000}, {{0, 1, 0}, 1000}, {{0, 0, 1}, 1000}}), 0, true, true, nullptr))
      << "inconsistent";
  // The pieces agree, but each exceeds the 20 s limit by itself, so none can be taken.
  EXPECT_FALSE(live_speaker_enroll_sample(speaker_with({{{1, 0}, 21000}, {{1, 0}, 21000}, {{1, 0}, 21000}}),
                                          0, true, true, nullptr))
      << "every piece too long";
}

class PersistCorrectionTest : public ::testing::Test {
 protected:
  // Dereferences the read result, so the file must exist by the time this is called.
  std::string stored() const { return *base::read_whole_file(dir.path() / "corrections.json"); }
  base::TempDir dir;
};

TEST_F(PersistCorrectionTest, OneRecordPerSpeakerWithItsBands) {
  const std::vector<diarize::LiveBand> merged{{0, 1000, 0}, {1000, 2000, 1}, {2000, 3000, 0}};
  persist_live_correction(dir.path(), 0, 4, "Ann", std::vector<float>{0.5f, 1}, merged, std::nullopt);
  persist_live_correction(dir.path(), 1, std::nullopt, "Bo", std::nullopt, merged, std::nullopt);
  // The second record for speaker 0 replaces the first as a whole: the earlier centroid and spans
  // are not carried over.
  persist_live_correction(dir.path(), 0, 5, "Cy", std::nullopt, std::nullopt,
                          voiceid::EnrollSample{{0.25f}, 1500});
  // Bo comes first because the replaced record moves to the end. A missing centroid leaves its key
  // out, while a missing person or sample is written as null.
  EXPECT_EQ(stored(),
            R"([{"live_speaker":1,"spans_ms":[{"start_ms":1000,"end_ms":2000}],"person_id":null,"name":"Bo",)"
            R"("enroll_sample":null},{"live_speaker":0,"spans_ms":[],"person_id":5,"name":"Cy",)"
            R"("enroll_sample":{"centroid":[0.25],"speech_ms":1500}}])");
}

TEST_F(PersistCorrectionTest, AFileThatDoesNotParseIsLeftAsItIs) {
  // An array cut off in the middle of a record, so earlier corrections cannot be read back.
  std::ofstream(dir.path() / "corrections.json") << R"([{"live_speaker":0,"name":)";
  base::log::Capture logs;
  // The call returns normally even though nothing could be stored; the warning is the only sign of
  // it.
  persist_live_correction(dir.path(), 0, 4, "Ann", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(stored(), R"([{"live_speaker":0,"name":)");
  EXPECT_TRUE(logs.contains(base::log::Level::warn, kLiveDiarizeTarget,
                            "live diarize: could not persist speaker correction for finalize (live pin still "
                            "applied): "));
}

}  // namespace
}  // namespace kelvanto::app
