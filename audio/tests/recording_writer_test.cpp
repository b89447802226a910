/*
 * Exercises RecordingWriter by writing samples, finalising or dropping the writer, and then
 * reading the file back byte by byte or through a decoder. The file name picks a FLAC or a WAV
 * sink, and the two differ in when samples count as written: FLAC counts whole frames that reached
 * the file, so its total lags until finalize. Calling finalize on a named writer leaves
 * samples_written readable afterwards, and the failure tests rely on that. FileSizeLimit makes
 * real writes fail partway, to check that headers and counts describe what is really in the file.
 */
#include "kelvanto/audio/recording_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "audio_test_support.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

using testing::decode_flac;
using testing::expect_flac_verifies;
using testing::le16;
using testing::le32;
using testing::read_bytes;

// For paths and formats expected to work, since the result is dereferenced even after a failed
// expectation. Tests of refusals call RecordingWriter::create directly.
RecordingWriter create(const std::filesystem::path& path, AudioFormat format = kRecordingFormat) {
  auto writer = RecordingWriter::create(path, format);
  EXPECT_TRUE(writer.has_value()) << writer.error().message();
  return std::move(*writer);
}

TEST(RecordingWriterTest, FileNamePicksTheSink) {
  base::TempDir dir;
  // Only the last extension counts, in either case, and whatever is not flac becomes WAV. A name
  // that is just ".flac" has no extension by filesystem rules, so it is WAV too.
  const std::pair<const char*, const char*> cases[] = {
      {"audio.flac", "fLaC"}, {"audio.FLAC", "fLaC"}, {"audio.FlAc", "fLaC"},     {"audio.wav", "RIFF"},
      {"audio", "RIFF"},      {".flac", "RIFF"},      {"audio.flac.bak", "RIFF"},
  };
  for (const auto& [name, magic] : cases) {
    ASSERT_TRUE(std::move(create(dir / name)).finalize().has_value());
    const auto bytes = read_bytes(dir / name);
    ASSERT_GE(bytes.size(), 4u) << name;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), magic) << name;
  }
}

TEST(RecordingWriterTest, IsWavPath) {
  // This is not the opposite of the FLAC choice: "a.mp3" and "a.wav.gz" are not WAV paths,
  // although the writer would put a WAV file under such names. A missing extension counts as WAV,
  // which covers ".wav", "/" and "dir/..", and so does one that is not valid UTF-8.
  const std::pair<const char*, bool> cases[] = {
      {"a.wav", true},     {"a.WAV", true},  {"a.Wav", true},  {"noext", true},
      {".wav", true},      {"/", true},      {"dir/..", true}, {"a.flac", false},
      {"a.wav.gz", false}, {"a.mp3", false}, {"a.\xff", true},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_wav_path(path), expected) << path;
}

// Input is clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so 16383,
// and 0.99999 gives 32766.67 and so 32766. The scale is symmetric, so -32768 is not produced even
// for -3.0. NaN becomes silence.
TEST(RecordingWriterTest, FloatToSixteenBitTruncates) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {2.0f, 32767},
      {-3.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.99999f, 32766},
      {1e-5f, 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sample_from_float(in), out) << in;
}

TEST(RecordingWriterTest, EmptyFlacIsTheBareHeader) {
  base::TempDir dir;
  ASSERT_TRUE(std::move(create(dir / "audio.flac")).finalize().has_value());
  const auto bytes = read_bytes(dir / "audio.flac");
  // The 42 bytes are the 4-byte marker, a 4-byte block header and 34 bytes of stream info. In the
  // block header 0x80 marks the last metadata block, of type 0, and 0x22 is the length 34.
  ASSERT_EQ(bytes.size(), 42u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 8),
            (std::vector<unsigned char>{'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22}));
  const auto decoded = decode_flac(dir / "audio.flac");
  EXPECT_EQ(decoded.metadata_blocks, 1u);
  EXPECT_EQ(decoded.min_block, 4096u);
  EXPECT_EQ(decoded.max_block, 4096u);
  // With no frame to measure, the smallest size keeps the highest 24-bit value and the largest
  // stays at zero.
  EXPECT_EQ(decoded.min_frame, 0xFFFFFFu);
  EXPECT_EQ(decoded.max_frame, 0u);
  EXPECT_EQ(decoded.total_samples, 0u);
  EXPECT_EQ(decoded.sample_rate, 16000u);
  EXPECT_EQ(decoded.channels, 2u);
  // MD5 of empty input.
  const unsigned char empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                       0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(decoded.md5, std::vector<unsigned char>(empty_md5, empty_md5 + 16));
}

TEST(RecordingWriterTest, EmptyWavIsTheBareHeader) {
  base::TempDir dir;
  ASSERT_TRUE(std::move(create(dir / "audio.wav")).finalize().has_value());
  const auto b = read_bytes(dir / "audio.wav");
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte file says 36. With 2 channels of
  // 2 bytes a frame takes 4 bytes, and 16000 frames a second make the 64000 byte rate checked
  // below.
  EXPECT_EQ(le32(b, 4), 36u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 16000u);
  EXPECT_EQ(le32(b, 28), 64000u);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 0u);
}

TEST(RecordingWriterTest, FlacFramesFollowTheBlocks) {
  // One length ends exactly on a block boundary and must not add an empty frame; the other leaves
  // a short last block of 100 frames.
  for (const std::size_t frames : {std::size_t{3 * 4096}, std::size_t{3 * 4096 + 100}}) {
    base::TempDir dir;
    auto writer = create(dir / "audio.flac");
    const auto samples = testing::noise_i16(frames * 2, 7);
    // Odd run lengths, so blocks straddle writes.
    for (std::size_t at = 0; at < samples.size(); at += 2 * 1001) {
      const std::size_t n = std::min<std::size_t>(2 * 1001, samples.size() - at);
      ASSERT_TRUE(writer.write_i16(std::span(samples).subspan(at, n)).has_value());
    }
    // Only whole frames that reached the file count; the encoder holds the newest ones back.
    EXPECT_EQ(writer.samples_written() % (2 * 4096), 0u);
    // Strictly less even when the input is a whole number of blocks, so a caller cannot take the
    // count as final before finalize.
    EXPECT_LT(writer.samples_written(), samples.size());
    ASSERT_TRUE(writer.finalize().has_value());
    EXPECT_EQ(writer.samples_written(), samples.size());

    const auto decoded = decode_flac(dir / "audio.flac");
    ASSERT_TRUE(decoded.ok);
    std::vector<unsigned> expected_blocks(3, 4096);
    if (frames % 4096 != 0) expected_blocks.push_back(100);
    EXPECT_EQ(decoded.frame_blocks, expected_blocks);
    EXPECT_EQ(decoded.metadata_blocks, 1u);
    // The short last block is left out of the minimum, as FLAC prescribes, so both bounds stay
    // 4096 in the 100-frame case as well.
    EXPECT_EQ(decoded.min_block, 4096u);
    EXPECT_EQ(decoded.max_block, 4096u);
    EXPECT_EQ(decoded.total_samples, frames);
    EXPECT_EQ(decoded.samples, samples);
    expect_flac_verifies(dir / "audio.flac");
  }
}

// Chunks encoded side by side and renumbered make the file one encoder makes, past the frame
// numbers that take two bytes.
TEST(RecordingWriterTest, SeveralFlacEncodersWriteTheSameFile) {
  // This makes 131 FLAC frames numbered 0 to 130. Numbers up to 127 fit one byte, so 128, 129 and
  // 130 change the header length and the checksums when a chunk is renumbered.
  const std::size_t frames = 130 * 4096 + 100;
  auto samples = testing::noise_i16(frames * 2, 11);
  // Noise divided by 8 stays within 4096 and the sine adds at most 8000, so the sum cannot
  // overflow 16 bits. Index i / 2 is the frame number, which gives both channels the same sine.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        static_cast<std::int16_t>(samples[i] / 8 + 8000 * std::sin(0.01 * static_cast<double>(i / 2)));
  base::TempDir dir;
  const AudioFormat format{48000, 2, 16};
  auto encode = [&](const std::filesystem::path& path, unsigned encoders) {
    auto writer = RecordingWriter::create(path, format, encoders);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    // Writes of 40000 frames do not line up with 4096-frame blocks, so chunk boundaries have to
    // come from the writer and not from the caller's runs.
    for (std::size_t at = 0; at < samples.size(); at += 2 * 40'000) {
      const std::size_t n = std::min<std::size_t>(2 * 40'000, samples.size() - at);
      ASSERT_TRUE(writer->write_i16(std::span(samples).subspan(at, n)).has_value());
    }
    ASSERT_TRUE(std::move(*writer).finalize().has_value());
  };
  encode(dir / "one.flac", 1);
  const auto one = read_bytes(dir / "one.flac");
  for (const unsigned encoders : {2U, 3U}) {
    const auto path = dir / ("several-" + std::to_string(encoders) + ".flac");
    encode(path, encoders);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files.
    EXPECT_TRUE(read_bytes(path) == one) << encoders << " encoders";
  }
  expect_flac_verifies(dir / "several-3.flac");
}

TEST(RecordingWriterTest, WriteFramesConvertsBothChannels) {
  base::TempDir dir;
  auto writer = create(dir / "audio.wav");
  const StereoFrame frames[] = {{0.5f, -0.5f}, {2.0f, -3.0f}};
  ASSERT_TRUE(writer.write_frames(frames).has_value());
  // The WAV sink counts samples as soon as they are written: two frames are 4 samples here, before
  // finalize, and 8 bytes of data in the header.
  EXPECT_EQ(writer.samples_written(), 4u);
  ASSERT_TRUE(std::move(writer).finalize().has_value());
  EXPECT_EQ(testing::wav_samples(dir / "audio.wav"),
            (std::vector<std::int16_t>{16383, -16383, 32767, -32767}));
  EXPECT_EQ(le32(read_bytes(dir / "audio.wav"), 40), 8u);
}

TEST(RecordingWriterTest, FlacStreamFormats) {
  base::TempDir dir;
  auto import = create(dir / "import.flac", {44100, 2, 16});
  ASSERT_TRUE(import.write_i16(testing::noise_i16(2000, 3)).has_value());
  ASSERT_TRUE(std::move(import).finalize().has_value());
  EXPECT_EQ(decode_flac(dir / "import.flac").sample_rate, 44100u);

  // A channel count of zero is taken as one for FLAC.
  auto mono = create(dir / "mono.flac", {16000, 0, 16});
  ASSERT_TRUE(std::move(mono).finalize().has_value());
  EXPECT_EQ(decode_flac(dir / "mono.flac").channels, 1u);

  // A rate the FLAC sink cannot describe is refused without leaving a file behind, while the WAV
  // sink accepts the same format.
  auto refused = RecordingWriter::create(dir / "fast.flac", {192000, 2, 16});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CaptureError::Kind::Writer);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("writer error: flac stream info: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "fast.flac"));
  EXPECT_TRUE(RecordingWriter::create(dir / "fast.wav", {192000, 2, 16}).has_value());
}

// The same missing directory is reported as an io error by the FLAC sink and as a writer error by
// the WAV sink, so callers that look at the kind see a difference between them.
TEST(RecordingWriterTest, CreateFailuresCarryTheirKind) {
  base::TempDir dir;
  auto flac = RecordingWriter::create(dir / "missing" / "audio.flac", kRecordingFormat);
  ASSERT_FALSE(flac.has_value());
  EXPECT_EQ(flac.error().message(), "io: No such file or directory (os error 2)");
  auto wav = RecordingWriter::create(dir / "missing" / "audio.wav", kRecordingFormat);
  ASSERT_FALSE(wav.has_value());
  EXPECT_EQ(wav.error().message(), "writer error: No such file or directory (os error 2)");
}

// Leaving the scope without finalize keeps the starting header, so total and checksum stay unset
// and a reader has to walk the frames. Of the 5 full blocks at least 4 must be on disk; the 250
// frames after them are lost, as no short block appears.
TEST(RecordingWriterTest, DroppedFlacKeepsDecodableFrames) {
  base::TempDir dir;
  {
    auto writer = create(dir / "audio.flac");
    ASSERT_TRUE(writer.write_i16(testing::noise_i16(2 * 4096 * 5 + 500, 11)).has_value());
  }
  const auto decoded = decode_flac(dir / "audio.flac");
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.total_samples, 0u);
  EXPECT_EQ(decoded.md5, std::vector<unsigned char>(16, 0));
  EXPECT_EQ(decoded.min_frame, 0xFFFFFFu);
  ASSERT_GE(decoded.frame_blocks.size(), 4u);
  for (unsigned block : decoded.frame_blocks) EXPECT_EQ(block, 4096u);
  EXPECT_EQ(testing::run_program({"flac", "-t", "-s", (dir / "audio.flac").string()}).exit_code, 0);
}

// Unlike FLAC, a dropped WAV is complete: 6000 samples of 2 bytes are 12000 data bytes, and both
// size fields are brought up to date.
TEST(RecordingWriterTest, DroppedWavWritesItsSizes) {
  base::TempDir dir;
  {
    auto writer = create(dir / "audio.wav");
    ASSERT_TRUE(writer.write_i16(testing::noise_i16(2 * 3000, 5)).has_value());
  }
  const auto bytes = read_bytes(dir / "audio.wav");
  EXPECT_EQ(bytes.size(), 44u + 12000u);
  EXPECT_EQ(le32(bytes, 4), 36u + 12000u);
  EXPECT_EQ(le32(bytes, 40), 12000u);
}

TEST(RecordingWriterTest, WavAboveTwoChannelsUsesTheExtensibleHeader) {
  base::TempDir dir;
  auto writer = create(dir / "six.wav", {48000, 6, 16});
  ASSERT_TRUE(writer.write_i16(testing::noise_i16(6 * 10, 1)).has_value());
  ASSERT_TRUE(std::move(writer).finalize().has_value());
  const auto b = read_bytes(dir / "six.wav");
  // The extensible format chunk is 40 bytes instead of 16, so the header grows from 44 to 68
  // bytes. Ten frames of six channels add 120, and the speaker mask 0x3F has one bit set for each
  // of the six channels.
  ASSERT_EQ(b.size(), 68u + 120u);
  EXPECT_EQ(le32(b, 4), 60u + 120u);
  EXPECT_EQ(le32(b, 16), 40u);
  EXPECT_EQ(le16(b, 20), 0xFFFEu);
  EXPECT_EQ(le16(b, 22), 6u);
  EXPECT_EQ(le16(b, 38), 16u);
  EXPECT_EQ(le32(b, 40), 0x3Fu);
  EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
  EXPECT_EQ(le32(b, 64), 120u);
  EXPECT_EQ(testing::run_program({"sox", "--i", "-c", (dir / "six.wav").string()}).output, "6\n");
}

TEST(RecordingWriterTest, WavSizeLimitRefusesTheRunAndKeepsAValidFile) {
  base::TempDir dir;
  // The limit of 4000 bytes leaves room for 1000 frames. The first run takes 2400 bytes; the
  // second would reach 4800 and is refused whole instead of being filled up to the limit, so the
  // count stays at 1200 samples.
  auto writer = RecordingWriter::create_wav(dir / "audio.wav", kRecordingFormat, 4 * 1000);
  ASSERT_TRUE(writer.has_value());
  const std::vector<StereoFrame> run(600, StereoFrame{0.25f, -0.25f});
  ASSERT_TRUE(writer->write_frames(run).has_value());
  auto refused = writer->write_frames(run);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "writer error: wav size limit reached");
  EXPECT_EQ(writer->samples_written(), 1200u);
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  const auto bytes = read_bytes(dir / "audio.wav");
  EXPECT_EQ(bytes.size(), 44u + 2400u);
  EXPECT_EQ(le32(bytes, 40), 2400u);
}

// The process's file-size limit makes frame writes fail and succeed again on demand.
class FileSizeLimit {
 public:
  // The signal must be ignored before a write crosses the limit, or it would end the process, and
  // it stays ignored afterwards. The old limits are read first because set builds on them.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    set(bytes);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  // Changes the soft limit alone; the untouched hard limit lets lift and the destructor raise it
  // again.
  void set(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Ends the limit while the object is still in scope. The destructor then sets the same values
  // again, which changes nothing.
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RecordingWriterTest, FlacFrameThatFailedToLandIsRetried) {
  base::TempDir dir;
  auto writer = create(dir / "audio.flac");
  const auto samples = testing::noise_i16(2 * (4 * 4096 + 77), 21);
  {
    // A block of 4096 stereo frames is 16384 raw bytes and noise hardly shrinks, so not even the
    // first frame fits into 3000 bytes.
    FileSizeLimit limit(3000);
    auto first = writer.write_i16(std::span(samples).first(2 * 3 * 4096));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), CaptureError::Kind::Io);
    EXPECT_EQ(first.error().message(), "io: File too large (os error 27)");
  }
  // The second write continues after the first three blocks and does not repeat them. The writer
  // has kept the samples of the failed call, so a caller that sent them again would record them
  // twice.
  ASSERT_TRUE(writer.write_i16(std::span(samples).subspan(2 * 3 * 4096)).has_value());
  ASSERT_TRUE(writer.finalize().has_value());
  EXPECT_EQ(writer.samples_written(), samples.size());

  const auto decoded = decode_flac(dir / "audio.flac");
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.frame_blocks, (std::vector<unsigned>{4096, 4096, 4096, 4096, 77}));
  EXPECT_EQ(decoded.samples, samples);
  expect_flac_verifies(dir / "audio.flac");
}

// A full disk at the end: the frames that landed whole stay a valid file, the torn one goes, with
// one encoder landing frame by frame and with chunk encoders landing many frames in one write.
TEST(RecordingWriterTest, FlacFinalisationKeepsTheFramesThatLandedWhenTheRestCannot) {
  for (const unsigned encoders : {1U, 3U}) {
    base::TempDir dir;
    auto created = RecordingWriter::create(dir / "audio.flac", kRecordingFormat, encoders);
    ASSERT_TRUE(created.has_value());
    auto& writer = *created;
    const auto samples = testing::noise_i16(2 * 5 * 4096, 4);
    // With blocks of about 16 KB, 40000 bytes hold the header and roughly two frames, and the
    // limit falls inside a later one. That torn frame has to be cut off, which is why the file
    // must end up below the limit.
    FileSizeLimit limit(40000);
    const auto wrote = writer.write_i16(samples);
    // One encoder meets the limit at once; chunk encoders hold the frames until finalisation.
    EXPECT_EQ(wrote.has_value(), encoders > 1);
    auto finalized = writer.finalize();
    ASSERT_FALSE(finalized.has_value()) << encoders;
    EXPECT_EQ(finalized.error().kind(), CaptureError::Kind::Io);
    limit.lift();
    EXPECT_LT(std::filesystem::file_size(dir / "audio.flac"), 40000u);
    const auto decoded = decode_flac(dir / "audio.flac");
    ASSERT_TRUE(decoded.ok) << encoders;
    ASSERT_FALSE(decoded.frame_blocks.empty());
    EXPECT_EQ(decoded.frame_blocks, std::vector<unsigned>(decoded.frame_blocks.size(), 4096));
    // What survives has to be an unbroken start of the input, with no gap or reordering, even when
    // several encoders produced it.
    EXPECT_EQ(decoded.samples,
              std::vector<std::int16_t>(samples.begin(), samples.begin() + decoded.samples.size()));
    // The recording's length counts only what is in the file.
    EXPECT_EQ(writer.samples_written(), decoded.samples.size());
    expect_flac_verifies(dir / "audio.flac");
  }
}

TEST(RecordingWriterTest, WavSizesDescribeTheWholeFramesThatLandedWhenTheRestCannot) {
  base::TempDir dir;
  auto writer = create(dir / "audio.wav");
  // After the 44-byte header 9957 bytes remain, which is 2489 frames of 4 bytes and one byte over,
  // so the limit cuts inside a frame.
  FileSizeLimit limit(10001);
  std::vector<StereoFrame> frames(100'000, StereoFrame{0.25f, -0.25f});
  auto wrote = writer.write_frames(frames);
  auto finalized = writer.finalize();
  // Buffering decides whether the write or the finalize meets the limit, so a failure in either
  // one is accepted.
  EXPECT_FALSE(wrote.has_value() && finalized.has_value());
  limit.lift();
  const auto bytes = read_bytes(dir / "audio.wav");
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_LE(bytes.size(), 10001u);
  EXPECT_EQ((bytes.size() - 44) % 4, 0u);
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(writer.samples_written(), (bytes.size() - 44) / 2);
}

}  // namespace
}  // namespace kelvanto::audio
