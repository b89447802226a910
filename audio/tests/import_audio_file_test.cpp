// Importing outside recordings: formats made with Debian's ffmpeg, then checked with flac -t.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "audio_test_support.hpp"
#include "kelvanto/audio/import.hpp"

namespace kelvanto::audio {
namespace {

namespace fs = std::filesystem;
using Kind = ImportError::Kind;

// The framework builds a new fixture for each test, so the members below are initialised afresh
// every time. Each test works in its own folder and removes it at the end, because the next test
// in this process uses the same path.
class ImportAudioFileTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  // `seconds` of a tone at `rate` Hz on `channels` channels, encoded by ffmpeg's `codec`.
  fs::path make(const std::string& name, const std::string& codec, int rate = 48'000, int channels = 2,
                const std::string& seconds = "1") {
    const auto path = dir / name;
    // The tone is generated by ffmpeg itself, so no recordings need to be kept with the tests. The
    // -y flag lets a repeated name overwrite the earlier file.
    const auto result = testing::run_program(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=" + seconds + ":sample_rate=" + std::to_string(rate), "-ac",
         std::to_string(channels), "-c:a", codec, path.string()});
    // Only EXPECT works here, since the function returns a value. If ffmpeg fails, the path is
    // returned anyway and the import that follows fails too.
    EXPECT_EQ(result.exit_code, 0) << name;
    return path;
  }

  // The process id keeps test programs that run side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("import-audio-" + std::to_string(::getpid()));
  // The comma expression creates the folder first and then yields the path. It reads `dir`, which
  // must therefore stay declared above it.
  fs::path flac_out = (fs::create_directories(dir), dir / "out" / "audio.flac");
  fs::path wav_out = dir / "out" / "audio.wav";

  void SetUp() override { fs::create_directories(dir / "out"); }
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(ImportAudioFileTest, DecodesEachAcceptedCodecKeepingRateAndChannels) {
  struct Case {
    std::string name, codec;
    int rate, channels;
  };
  // The first name has a space and an upper-case extension, so accepted extensions are not
  // case-sensitive. The rates run from 8000 to 96000 Hz, and none may be resampled on the way.
  const Case cases[] = {
      {"Team sync.MP3", "libmp3lame", 48'000, 2}, {"voice.m4a", "aac", 44'100, 1},
      {"lossless.flac", "flac", 48'000, 2},       {"float.wav", "pcm_f32le", 22'050, 2},
      {"alaw.wav", "pcm_alaw", 8'000, 1},         {"mulaw.wav", "pcm_mulaw", 8'000, 1},
      {"wide.wav", "pcm_s24le", 96'000, 2},       {"unsigned.wav", "pcm_u8", 16'000, 1},
  };
  for (const auto& c : cases) {
    // Every case writes to the same destination, so an import must be able to replace an earlier
    // recording.
    const auto outcome = import_audio_file(make(c.name, c.codec, c.rate, c.channels), flac_out);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().detail;
    EXPECT_EQ(outcome->sample_rate, static_cast<std::uint32_t>(c.rate)) << c.name;
    EXPECT_EQ(outcome->channels, c.channels) << c.name;
    // Even a FLAC source is decoded and encoded again for a FLAC destination, not copied.
    EXPECT_FALSE(outcome->passthrough);
    // The 80 ms of tolerance leaves room for codecs that work in whole frames.
    EXPECT_NEAR(static_cast<double>(outcome->duration_ms), 1000.0, 80.0) << c.name;
    EXPECT_EQ(testing::run_program({"flac", "-t", "-s", flac_out.string()}).exit_code, 0) << c.name;
    const auto decoded = testing::decode_flac(flac_out);
    EXPECT_EQ(decoded.sample_rate, static_cast<std::uint32_t>(c.rate)) << c.name;
    EXPECT_EQ(decoded.channels, static_cast<unsigned>(c.channels)) << c.name;
  }
}

// The encoder's priming and padding are not part of the recording: counting them would make an
// imported note up to two frames longer than what was encoded.
TEST_F(ImportAudioFileTest, EncoderDelayAndPaddingAreNotCounted) {
  // 62400 / 1152 is about 54.2 and 62400 / 1024 about 60.9, so both encoders have to pad their
  // last frame.
  constexpr std::uint64_t kSourceFrames = 62'400;  // 1.3 s at 48 kHz, no whole number of frames
  struct Case {
    std::string name, codec;
    std::uint64_t frame_size;
  };
  for (const Case& c : {Case{"tone.mp3", "libmp3lame", 1152}, Case{"tone.m4a", "aac", 1024}}) {
    const auto source = make(c.name, c.codec, 48'000, 2, "1.3");
    const auto first = import_audio_file(source, flac_out);
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().detail;
    const auto frames = testing::decode_flac(flac_out).total_samples;
    EXPECT_GE(frames, kSourceFrames) << c.name;
    // The difference is unsigned: with too few frames it would wrap to a huge number and fail here
    // as well. Anything under one codec frame is accepted.
    EXPECT_LT(frames - kSourceFrames, c.frame_size) << c.name;
    // The duration follows from the frames written, rounded down: 62400 frames give 62400 * 1000 /
    // 48000 = 1300 ms.
    EXPECT_EQ(first->duration_ms, frames * 1000 / 48'000) << c.name;
    // Importing the same source over its own earlier result must give an equal outcome.
    const auto second = import_audio_file(source, flac_out);
    ASSERT_TRUE(second.has_value()) << c.name;
    EXPECT_EQ(*second, *first) << c.name;
  }
}

// Twelve hours at 1 Hz are 43,200 frames: the decoded limit is counted in frames, one over is refused
// and leaves no recording.
TEST_F(ImportAudioFileTest, TwelveDecodedHoursIsTheLongestAccepted) {
  const auto source = dir / "slow.wav";
  write_bytes(source, testing::wav_bytes(1, 1, 1, 8, 43'200));  // 8-bit: decoded, never copied
  const auto accepted = import_audio_file(source, flac_out);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().detail;
  // 12 * 3600 = 43200 seconds at one frame a second, which makes 43,200,000 ms.
  EXPECT_EQ(accepted->duration_ms, 43'200'000U);
  EXPECT_EQ(accepted->sample_rate, 1U);

  write_bytes(source, testing::wav_bytes(1, 1, 1, 8, 43'201));
  const auto refused = import_audio_file(source, flac_out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::too_large);
  // The accepted import above had written this very path, so a refusal also removes a recording
  // that was there before.
  EXPECT_FALSE(fs::exists(flac_out));
}

TEST_F(ImportAudioFileTest, WavDestinationCopiesSixteenBitAndDecodesTheRest) {
  const auto pcm = make("pcm.wav", "pcm_s16le");
  const auto copied = import_audio_file(pcm, wav_out);
  ASSERT_TRUE(copied.has_value()) << copied.error().detail;
  EXPECT_TRUE(copied->passthrough);
  // Sixteen-bit PCM reaches a WAV destination byte for byte, header included.
  EXPECT_EQ(testing::read_bytes(wav_out), testing::read_bytes(pcm));

  const auto decoded = import_audio_file(make("float.wav", "pcm_f32le"), wav_out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().detail;
  EXPECT_FALSE(decoded->passthrough);
  EXPECT_EQ(decoded->channels, 2);

  // The pass-through reader does not know A-law.
  EXPECT_EQ(import_audio_file(make("alaw.wav", "pcm_alaw", 8'000, 1), wav_out).error().kind, Kind::corrupt);
}

// A damaged float stream can carry NaN; it becomes silence, never an out-of-range conversion.
TEST_F(ImportAudioFileTest, NotANumberSamplesBecomeSilence) {
  // The two helpers write the lowest byte first, as the WAV header needs it.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  constexpr std::uint32_t kSamples = 8;
  std::string samples;
  for (std::uint32_t i = 0; i < kSamples; ++i) samples += u32(0x7FC00000);  // quiet NaN
  // Format tag 3 means float samples. Eight of them at 4 bytes make 32 bytes of data, so the RIFF
  // size is 36 + 32 = 68, and the byte rate is 8000 * 4 = 32000.
  const std::string wav = "RIFF" + u32(36 + kSamples * 4) + "WAVEfmt " + u32(16) + u16(3) + u16(1) +
                          u32(8'000) + u32(32'000) + u16(4) + u16(32) + "data" + u32(kSamples * 4) + samples;
  const auto source = dir / "nan.wav";
  write_bytes(source, wav);
  const auto outcome = import_audio_file(source, wav_out);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  const auto written = testing::read_bytes(wav_out);
  // Eight samples leave 16 bytes of sixteen-bit output at the end of the file. The size is
  // asserted first because stepping back from the end of a shorter buffer would be undefined.
  ASSERT_GE(written.size(), kSamples * 2);
  EXPECT_TRUE(
      std::all_of(written.end() - kSamples * 2, written.end(), [](unsigned char b) { return b == 0; }));
}

// Float samples of both widths: clamped to [-1, 1], scaled by 32768, truncated toward zero, at
// most 32767.
TEST_F(ImportAudioFileTest, FloatSamplesAreClampedScaledAndTruncated) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1.0 scales to 32768 and is capped at 32767, while -1.0 fits as -32768. 0.99999 scales to about
  // 32767.67 and loses its fraction, and so does 8192.5. The last value is 1 / 32768, the smallest
  // that does not become 0.
  const std::vector<std::pair<double, std::int16_t>> cases = {
      {0.0, 0},          {0.5, 16384},           {-0.5, -16384},
      {1.0, 32767},      {-1.0, -32768},         {2.0, 32767},
      {-3.0, -32768},    {inf, 32767},           {-inf, -32768},
      {0.99999, 32767},  {-0.99999, -32767},     {1e-5, 0},
      {-1e-5, 0},        {8192.5 / 32768, 8192}, {-8192.5 / 32768, -8192},
      {std::nan(""), 0}, {0.000030517578125, 1},
  };
  // The argument's type decides how many bytes are written, hence the casts to sixteen bits in the
  // header below. The bytes are copied as they lie in memory, which suits WAV only on a
  // little-endian machine.
  auto le = [](auto value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  for (const unsigned width : {4U, 8U}) {
    std::string samples;
    for (const auto& [value, expected] : cases)
      samples += width == 4 ? le(static_cast<float>(value)) : le(value);
    const auto size = static_cast<std::uint32_t>(samples.size());
    const std::string wav = "RIFF" + le(36 + size) + "WAVEfmt " + le(std::uint32_t{16}) +
                            le(std::uint16_t{3}) + le(std::uint16_t{1}) + le(std::uint32_t{8'000}) +
                            le(8'000 * width) + le(static_cast<std::uint16_t>(width)) +
                            le(static_cast<std::uint16_t>(8 * width)) + "data" + le(size) + samples;
    const auto source = dir / ("float" + std::to_string(width) + ".wav");
    write_bytes(source, wav);
    const auto outcome = import_audio_file(source, flac_out);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
    // FLAC is lossless, so the decoded values are exactly those the conversion produced.
    const auto decoded = testing::decode_flac(flac_out);
    // Asserted, since the loop below indexes the decoded samples by case.
    ASSERT_EQ(decoded.samples.size(), cases.size()) << width;
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(decoded.samples[i], cases[i].second) << cases[i].first << " in " << width << " bytes";
  }
}

// A 99-byte WAV whose INFO chunk claims 1.9 GB: the decoder's allocation is refused, so memory stays
// flat and the file is refused like any other damaged one.
TEST_F(ImportAudioFileTest, AHeaderClaimingGigabytesIsRefusedWithoutTheAllocation) {
  // The length is passed explicitly because the bytes contain zeros, and a plain C string would
  // end at the first one.
  const std::string bytes(
      "\x52\x49\x46\x46\xd6\x01\x00\x00\x57\x41\x56\x45\x66\x6d\x74\x20\x10\x00\x00\x00\x01\x00\x01\x00"
      "\x40\x1f\x40\x00\x00\x1f\x00\x00\x01\x00\x08\x00\x4c\x49\x53\x54\x1a\x00\x00\x82\x49\x4e\x46\x4f"
      "\x49\x53\x46\x54\x0e\x00\x00\x00\x4c\x61\x76\x66\x36\x30\x2e\x32\x37\x2e\x31\x30\x30\x00\x64\x61"
      "\x74\x61\x90\x01\x00\x72\x75\x7a\x7f\x85\x8a\x8d\x70\x73\x77\x89\x84\x7f\x7a\x75\x71\x70\x70\x72"
      "\x75\x7a",
      98);
  const auto source = dir / "huge-info.wav";
  write_bytes(source, bytes);
  const auto outcome = import_audio_file(source, flac_out);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Kind::corrupt) << outcome.error().detail;
  EXPECT_FALSE(fs::exists(flac_out));
}

TEST_F(ImportAudioFileTest, RefusalsHaveTheirKindAndLeaveNoRecording) {
  std::ofstream(dir / "garbage.mp3") << std::string(4096, 'x');
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / ".wav") << "x";
  std::ofstream(dir / "noext") << "x";
  struct Case {
    fs::path source;
    Kind kind;
  };
  // Unsupported is decided by the name alone: a file called ".wav" has no extension in
  // std::filesystem terms. With an accepted extension the file is opened, so a missing one is a
  // read failure. A known container with a codec the importer does not take counts as corrupt, not
  // as unsupported.
  const Case cases[] = {
      {dir / "notes.txt", Kind::unsupported},
      {dir / ".wav", Kind::unsupported},
      {dir / "noext", Kind::unsupported},
      {dir / "missing.mp3", Kind::read_failure},
      {dir / "garbage.mp3", Kind::corrupt},
      {make("adpcm.wav", "adpcm_ima_wav", 16'000, 1), Kind::corrupt},
      {make("alac.m4a", "alac", 16'000, 1), Kind::corrupt},
  };
  for (const auto& [source, kind] : cases) {
    const auto outcome = import_audio_file(source, flac_out);
    ASSERT_FALSE(outcome.has_value()) << source;
    EXPECT_EQ(outcome.error().kind, kind) << source << ": " << outcome.error().detail;
    EXPECT_FALSE(fs::exists(flac_out)) << source;
  }
}

// Sparse files: the size check costs no disk.
TEST_F(ImportAudioFileTest, TwoGibibytesIsTheLargestFileAccepted) {
  const auto big = dir / "big.wav";
  // The file must exist before it can be resized; the empty stream only creates it.
  std::ofstream(big).close();
  fs::resize_file(big, 2'147'483'648ULL);
  // 2 * 1024^3 = 2147483648 bytes pass the size check, and the file fails only because its zeros
  // are no WAV header. One byte more changes the kind, which shows where the limit lies.
  EXPECT_EQ(import_audio_file(big, wav_out).error().kind, Kind::corrupt);
  fs::resize_file(big, 2'147'483'649ULL);
  EXPECT_EQ(import_audio_file(big, wav_out).error().kind, Kind::too_large);
}

}  // namespace
}  // namespace kelvanto::audio
