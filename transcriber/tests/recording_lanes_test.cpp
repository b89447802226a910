#include "kelvanto/transcriber/recording_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kelvanto/transcriber/audio.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::quoted;
using testing::run;
using testing::write_wav;

// Interleaved frames: a tone on lane 0, a pseudo-random ramp on lane 1, a third lane louder still.
std::vector<std::int16_t> frames(std::size_t count, std::uint16_t channels, std::uint32_t rate) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double tone = (9000.0 + 3000.0 * c) * std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * t);
      out.push_back(c == 1 ? static_cast<std::int16_t>((i * 7919) % 20000 - 10000)
                           : static_cast<std::int16_t>(tone));
    }
  }
  return out;
}

// The lanes as the enrichment pass made them before it streamed: the whole file decoded, split
// and scaled, then each lane resampled at once.
std::vector<std::vector<float>> whole_lanes(const std::filesystem::path& file) {
  auto decoded = decode_audio_file(file);
  EXPECT_TRUE(decoded) << decoded.error().message();
  const std::size_t channels = decoded->channels;
  std::vector<std::vector<float>> lanes(channels);
  for (std::size_t i = 0; i < decoded->samples.size() / channels * channels; ++i)
    lanes[i % channels].push_back(static_cast<float>(decoded->samples[i]) * (1.0F / 32767.0F));
  for (auto& lane : lanes) {
    auto resampled = resample_to_model_rate(lane, decoded->sample_rate);
    EXPECT_TRUE(resampled);
    lane = std::move(*resampled);
  }
  return lanes;
}

// Read back in uneven stretches that cross every internal block boundary.
std::vector<float> read_in_pieces(const base::SampleSource& lane) {
  std::vector<float> out;
  for (std::uint64_t at = 0, step = 1; at < lane.size(); at += step, step = step * 3 + 7) {
    const auto piece = lane.slice(at, at + step);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(RecordingLanes, EqualTheWholeFileComputationBitForBitAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
  };
  const Case cases[] = {
      {"two lanes at 16 kHz.wav", 16000, 2, 16000 * 3 + 4097},
      {"two lanes at 48 kHz.wav", 48000, 2, 48000 * 2 + 555},  // resampled, zero-filled tail
      {"three lanes.flac", 16000, 3, 16000 * 2 + 1},           // frames split between decoder blocks
      {"resampled.flac", 44100, 2, 44100 + 17},
      // Its blocks do not divide a second, so output made past the last whole second is cut.
      {"odd rate.wav", 11025, 1, 11025 * 2 + 3000},
      {"mono.wav", 16000, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path file = dir.path() / c.name;
    const auto samples = frames(c.frames, c.channels, c.rate);
    if (file.extension() == ".flac") {
      write_wav(dir.path() / "source.wav", samples, c.rate, c.channels);
      ASSERT_EQ(run("flac --silent --force --channel-map=none -o " + quoted(file) + " " +
                    quoted(dir.path() / "source.wav")),
                0);
      std::filesystem::remove(dir.path() / "source.wav");
    } else {
      write_wav(file, samples, c.rate, c.channels);
    }
    const auto expected = whole_lanes(file);
    auto lanes = open_recording_lanes(file);
    ASSERT_TRUE(lanes) << lanes.error().message();
    EXPECT_EQ(lanes->source_rate, c.rate);
    ASSERT_EQ(lanes->lanes.size(), c.channels);
    for (std::size_t k = 0; k < c.channels; ++k) {
      const auto& lane = *lanes->lanes[k];
      EXPECT_EQ(lane.size(), expected[k].size()) << k;
      EXPECT_EQ(read_in_pieces(lane), expected[k]) << k;
      EXPECT_FALSE(lane.failed());
    }
    // The scratch files have no name in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.name});
  }
}

TEST(RecordingLanes, AFileTheDecoderRefusesIsItsError) {
  testing::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"missing.wav", "wav decode: "},
      {"short.wav", "wav decode: "},
      {"missing.flac", "io: "},
  };
  write_wav(dir.path() / "full.wav", frames(1000, 2, 16000), 16000, 2);
  std::filesystem::copy_file(dir.path() / "full.wav", dir.path() / "short.wav");
  std::filesystem::resize_file(dir.path() / "short.wav", 44 + 1001);  // a sample cut in half
  for (const auto& [name, prefix] : cases) {
    auto lanes = open_recording_lanes(dir.path() / name);
    ASSERT_FALSE(lanes) << name;
    EXPECT_TRUE(lanes.error().message().starts_with(prefix)) << name << ": " << lanes.error().message();
  }
}

}  // namespace
}  // namespace kelvanto::transcriber
