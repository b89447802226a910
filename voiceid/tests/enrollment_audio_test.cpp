/*
 * Pins how audio is averaged down by a factor, and how much of it must be loud enough to count as
 * voiced.
 */
#include "kelvanto/voiceid/enrollment_audio.hpp"

#include <gtest/gtest.h>

namespace kelvanto::voiceid {
namespace {

TEST(EnrollmentAudio, DecimateByMean) {
  const std::vector<float> seven{1, 2, 3, 4, 5, 6, 7};
  // (1+2+3)/3 = 2 and (4+5+6)/3 = 5; the leftover 7 is averaged over one sample, not three.
  EXPECT_EQ(decimate_by_mean(seven, 3), (std::vector<float>{2, 5, 7}));
  EXPECT_EQ(decimate_by_mean(seven, 1), seven);
  EXPECT_EQ(decimate_by_mean(seven, 0), seven);
  EXPECT_TRUE(decimate_by_mean({}, 2).empty());
}

TEST(EnrollmentAudio, EnoughVoicedAudio) {
  struct Case {
    std::vector<float> samples;
    bool enough;
  };
  // Thirty bursts of 1600 samples, one every 32000: voiced frames add up without being adjacent.
  std::vector<float> spread(16000 * 60, 0.0F);
  for (std::size_t frame = 0; frame < 30; ++frame) {
    std::fill_n(spread.begin() + static_cast<std::ptrdiff_t>(frame * 2 * 16000), 1600, 0.5F);
  }
  const Case cases[] = {
      {{}, false},
      {std::vector<float>(48000, 0.02F), true},
      {std::vector<float>(48000, 0.005F), false},
      {std::vector<float>(47200, 0.5F), true},  // 29 frames and a short one that counts in full
      {std::vector<float>(46400, 0.5F), false},
      {spread, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_enough_voiced_audio(c.samples), c.enough) << c.samples.size();
}

}  // namespace
}  // namespace kelvanto::voiceid
