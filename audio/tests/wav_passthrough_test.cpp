// Copying recording-shaped WAV files unchanged, and refusing the ones that are not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "audio_test_support.hpp"
#include "kelvanto/audio/import.hpp"

namespace kelvanto::audio {
namespace {

namespace fs = std::filesystem;
using Kind = ImportError::Kind;

// Each process gets a directory of its own, named by its id. The initialiser of source creates
// that directory on the way, so dir has to be declared before it.
class WavPassthroughTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the copy opens the file.
    std::ofstream(source, std::ios::binary) << bytes;
    return source;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir = fs::temp_directory_path() / ("wav-passthrough-" + std::to_string(::getpid()));
  fs::path source = (fs::create_directories(dir), dir / "in.wav");
  fs::path destination = dir / "audio.wav";
};

TEST_F(WavPassthroughTest, CopiesSixteenBitPcmByteForByte) {
  // The data holds 48003 frames of 4 bytes, or 1000.06 ms, and the reported duration drops the
  // fraction.
  write(testing::wav_bytes(1, 2, 48'000, 16, 48'000 * 4 + 4 * 3));
  const auto outcome = try_wav_passthrough(source, destination);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  // The result has two layers: an error refuses the file, while a success holding no outcome
  // leaves it to the decoder.
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, (ImportOutcome{1000, 48'000, 2, true}));
  EXPECT_EQ(testing::read_bytes(destination), testing::read_bytes(source));
}

TEST_F(WavPassthroughTest, OtherWidthsAndFloatAreLeftToTheDecoder) {
  for (const auto& [format, bits] : {std::pair{1, 24}, std::pair{1, 8}, std::pair{3, 32}}) {
    write(testing::wav_bytes(static_cast<std::uint16_t>(format), 1, 16'000, static_cast<std::uint16_t>(bits),
                             bits / 8 * 10));
    const auto outcome = try_wav_passthrough(source, destination);
    ASSERT_TRUE(outcome.has_value()) << bits;
    EXPECT_FALSE(outcome->has_value()) << bits;
    EXPECT_FALSE(fs::exists(destination));
  }
}

// One frame a second makes the 12-hour edge a small file.
TEST_F(WavPassthroughTest, TwelveHoursInWholeSecondsIsTheLimit) {
  // At one 2-byte frame a second, 43201 seconds is refused and exactly 43200 is still accepted.
  write(testing::wav_bytes(1, 1, 1, 16, (43'200 + 1) * 2));
  EXPECT_EQ(try_wav_passthrough(source, destination).error().kind, Kind::too_large);
  write(testing::wav_bytes(1, 1, 1, 16, 43'200 * 2));
  ASSERT_TRUE(try_wav_passthrough(source, destination).has_value());
  EXPECT_EQ((*try_wav_passthrough(source, destination))->duration_ms, 43'200'000U);
}

TEST_F(WavPassthroughTest, RefusalsCarryTheirKind) {
  struct Case {
    std::string bytes;
    Kind kind;
  };
  // Data that breaks off inside a frame is corrupt, such as 6 bytes with 4-byte frames, but a
  // valid header with no data is empty. The short RIFF string needs its explicit length of 12
  // because it contains zero bytes.
  const Case cases[] = {
      {testing::wav_bytes(6, 1, 8'000, 8, 100), Kind::corrupt},  // A-law: the reader does not know it
      {testing::wav_bytes(1, 2, 16'000, 16, 6), Kind::corrupt},  // half a frame
      {testing::wav_bytes(1, 1, 16'000, 16, 3), Kind::corrupt},  // half a sample
      {std::string("RIFF\x04\0\0\0WAVX", 12), Kind::corrupt},   {"", Kind::corrupt},
      {testing::wav_bytes(1, 2, 16'000, 16, 0), Kind::empty},
  };
  for (const auto& [bytes, kind] : cases) {
    write(bytes);
    const auto outcome = try_wav_passthrough(source, destination);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, kind) << outcome.error().detail;
  }
  // A source that cannot be opened is reported as corrupt too.
  EXPECT_EQ(try_wav_passthrough(dir / "missing.wav", destination).error().kind, Kind::corrupt);
  EXPECT_EQ((ImportError{Kind::empty, {}}.message()), "This file doesn't contain any audio.");
}

}  // namespace
}  // namespace kelvanto::audio
