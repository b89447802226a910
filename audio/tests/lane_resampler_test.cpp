/*
 * Checks the conversion of interleaved capture audio to 16 kHz mono, from chunk sizes and downmix
 * to pitch, level and filtering. A test creates a lane for one input rate and channel count,
 * pushes samples and reads the output buffer, which grows until it is drained. Input short of a
 * whole chunk waits as pending frames until more arrives or flush is called. At 16 kHz there is no
 * chunk and the samples need no conversion, so those results are compared exactly; converted tones
 * are judged by length, RMS and single-frequency power.
 */
#include "kelvanto/audio/lane_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_test_support.hpp"

namespace kelvanto::audio {
namespace {

LaneResampler lane(std::uint32_t rate, std::uint16_t channels) {
  auto made = LaneResampler::create({rate, channels});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Clearing after the copy means the next drain returns just what later pushes added.
std::vector<float> drain(LaneResampler& lane) {
  std::vector<float> out(lane.output().begin(), lane.output().end());
  lane.output().clear();
  return out;
}

// Level and frequency of a tone: RMS, and the strongest of the candidate frequencies by Goertzel.
double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return std::sqrt(sum / x.size());
}
double goertzel_power(std::span<const float> x, double frequency, double rate) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Dividing by (N/2)² turns the power into squared amplitude: a tone of amplitude 0.5 at exactly
  // this frequency gives about 0.25, whatever the length.
  return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (x.size() * x.size() / 4.0);
}

TEST(LaneResamplerTest, ChunkIsTwentyMillisecondsAndAtLeast64) {
  // The chunk is rate / 50 rounded down: 3249 gives 64.98 and so 64, while 100 gives 2 and is
  // raised to 64.
  const std::pair<std::uint32_t, std::size_t> cases[] = {{8000, 160},   {22050, 441}, {24000, 480},
                                                         {32000, 640},  {44100, 882}, {48000, 960},
                                                         {96000, 1920}, {3249, 64},   {100, 64}};
  for (const auto& [rate, chunk] : cases) EXPECT_EQ(lane(rate, 1).chunk(), chunk) << rate;
  EXPECT_TRUE(lane(16000, 1).passthrough());
  EXPECT_EQ(lane(16000, 1).chunk(), 0u);
}

TEST(LaneResamplerTest, RateZeroIsRefused) {
  auto made = LaneResampler::create({0, 1});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "mixer error: resampler init: invalid rates 0->16000");
}

TEST(LaneResamplerTest, PassthroughAndDownmix) {
  auto mono = lane(16000, 1);
  const std::vector<float> run{0.1f, -0.2f, 0.3f};
  ASSERT_TRUE(mono.push(run).has_value());
  EXPECT_EQ(drain(mono), run);

  // 5 stereo samples are 2 frames; the fifth is dropped.
  auto stereo = lane(16000, 2);
  ASSERT_TRUE(stereo.push(std::vector<float>{0.5f, 0.25f, -1.0f, 0.5f, 0.9f}).has_value());
  EXPECT_EQ(drain(stereo), (std::vector<float>{0.375f, -0.25f}));

  auto three = lane(16000, 3);
  ASSERT_TRUE(three.push(std::vector<float>{0.3f, 0.3f, 0.3f}).has_value());
  // Written as sum times 1/3 in single precision because the comparison is exact; a plain 0.3f
  // could differ in the last bit.
  EXPECT_EQ(drain(three), (std::vector<float>{(0.3f + 0.3f + 0.3f) * (1.0f / 3.0f)}));

  ASSERT_TRUE(mono.push({}).has_value());
  EXPECT_TRUE(mono.output().empty());
}

TEST(LaneResamplerTest, ConversionWaitsForAWholeChunk) {
  auto converting = lane(48000, 2);
  ASSERT_TRUE(converting.push(std::vector<float>(2 * 959, 0.1f)).has_value());
  EXPECT_EQ(converting.pending(), 959u);
  EXPECT_TRUE(converting.output().empty());
  // Pending counts frames, not samples: 959 + 3 = 962, one chunk of 960 is converted and 2 frames
  // stay.
  ASSERT_TRUE(converting.push(std::vector<float>(2 * 3, 0.1f)).has_value());
  EXPECT_EQ(converting.pending(), 2u);
}

TEST(LaneResamplerTest, FlushKeepsOnlyWhatThePendingInputAccountsFor) {
  auto converting = lane(44100, 1);
  // Enough input first that the converter's delay is behind it.
  ASSERT_TRUE(converting.push(testing::sine(440, 44100, 882 * 20, 0.5f)).has_value());
  ASSERT_TRUE(converting.push(testing::sine(440, 44100, 100, 0.5f)).has_value());
  const std::size_t before = converting.output().size();
  ASSERT_TRUE(converting.flush().has_value());
  // 100 pending frames at 44100 Hz are worth 100 * 16000 / 44100 = 36.28 output samples, so at
  // most 36 may be added.
  EXPECT_LE(converting.output().size() - before, 36u);
  EXPECT_EQ(converting.pending(), 0u);

  const std::size_t after = converting.output().size();
  ASSERT_TRUE(converting.flush().has_value());
  EXPECT_EQ(converting.output().size(), after);
}

TEST(LaneResamplerTest, ToneKeepsItsPitchAndLevel) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    auto converting = lane(rate, 2);
    const std::size_t frames = rate * 2;
    const auto tone = testing::sine(1000, rate, frames, 0.5f, 2);
    // Pushes of 441 frames do not divide the 960-frame chunk at 48 kHz, so chunk boundaries also
    // fall inside a push.
    for (std::size_t at = 0; at < tone.size(); at += 2 * 441) {
      ASSERT_TRUE(
          converting.push(std::span(tone).subspan(at, std::min<std::size_t>(2 * 441, tone.size() - at)))
              .has_value());
    }
    const auto out = drain(converting);
    // Two seconds in give two seconds out, less the converter's delay.
    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 1000.0) << rate;
    // Skips the first 0.25 s, where the converter starts up. The slice is one second long, so 980,
    // 1000 and 1020 Hz each complete whole cycles in it and do not leak into one another.
    const auto steady = std::span(out).subspan(4000, 16000);
    EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.005) << rate;
    const double at_1k = goertzel_power(steady, 1000, 16000);
    EXPECT_GT(at_1k, 100 * goertzel_power(steady, 980, 16000)) << rate;
    EXPECT_GT(at_1k, 100 * goertzel_power(steady, 1020, 16000)) << rate;
  }
}

TEST(LaneResamplerTest, ToneAboveTheNewNyquistIsRemoved) {
  auto converting = lane(48000, 1);
  ASSERT_TRUE(converting.push(testing::sine(12000, 48000, 48000, 0.5f)).has_value());
  const auto out = drain(converting);
  ASSERT_GT(out.size(), 12000u);
  // Without filtering, 12 kHz would fold to 16 - 12 = 4 kHz at full level. RMS covers all
  // frequencies, so it catches the tone wherever it lands; -60 dB is a thousandth of the input
  // level.
  const double level_db = 20 * std::log10(rms(std::span(out).subspan(2000, 10000)) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(level_db, -60.0);
}

}  // namespace
}  // namespace kelvanto::audio
