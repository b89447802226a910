/*
 * Checks how recordings are decoded to 16-bit samples and then reduced to the 16 kHz mono floats
 * that the model takes. The fixture writes small WAV files into a temporary folder, and the flac,
 * ffmpeg and sox command line tools, which must be installed, make the other formats.
 * decode_audio_file is checked for its choice of reader, its samples and its error texts, and
 * load_audio_mono_16k for the whole path from file to floats. The resampler is also driven
 * directly with made-up signals, where exact lengths and tone levels can be worked out beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "kelvanto/transcriber/audio.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::quoted;
using testing::run;
using testing::write_wav;

class AudioDecodeTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return dir / name; }

  // A FLAC file made by the reference encoder from a WAV of these samples.
  std::filesystem::path flac_of(const std::string& name, const std::vector<std::int16_t>& samples,
                                std::uint32_t rate, std::uint16_t channels) {
    // The WAV keeps the full target name in front, so a.flac is made from a.flac.source.wav and
    // the two never collide.
    const auto wav = path(name + ".source.wav");
    write_wav(wav, samples, rate, channels);
    const auto out = path(name);
    // The ASSERT macros need a function that returns void, so a failed encoder run is only
    // recorded here and the caller goes on.
    EXPECT_EQ(run("flac --silent --force -o " + quoted(out) + " " + quoted(wav)), 0);
    return out;
  }

  testing::TempDir dir;
};

// A sawtooth from -1000 to 999: index 0 gives -1000, 1999 gives 999, and 2000 starts again at
// -1000. The remainder is cast to int before the subtraction because an unsigned value would wrap
// below zero.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i % 2000) - 1000);
  return s;
}

// Only the last extension counts, in any letter case. meeting.FLAC holds FLAC data, while the
// other two hold WAV: meeting.flac.wav ends in .wav, and a name that is just .flac has no
// extension in std::filesystem terms.
TEST_F(AudioDecodeTest, ReaderFollowsTheExtension) {
  const auto samples = ramp(4000);
  std::filesystem::copy_file(flac_of("a.flac", samples, 16000, 1), path("meeting.FLAC"));
  write_wav(path("meeting.flac.wav"), samples, 16000, 1);
  write_wav(path(".flac"), samples, 16000, 1);
  for (const auto* name : {"meeting.FLAC", "meeting.flac.wav", ".flac"}) {
    auto decoded = decode_audio_file(path(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->samples, samples) << name;
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_EQ(decoded->channels, 1);
  }
}

// What an import takes, transcription takes too: MP3 and AAC in M4A decode through FFmpeg.
TEST_F(AudioDecodeTest, CompressedRecordingsDecodeLikeTheirSource) {
  // Two seconds of a 440 Hz tone with the same value in both channels, so averaging them to mono
  // leaves the level unchanged.
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 44100 * 2; ++i) {
    const auto value = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
    stereo.insert(stereo.end(), {value, value});
  }
  write_wav(path("source.wav"), stereo, 44100, 2);
  auto source = load_audio_mono_16k(path("source.wav"));
  ASSERT_TRUE(source) << source.error().message();
  // Lossy codecs alter samples and shift them in time, so loudness is compared and not single
  // values. The lower bound of 1 avoids dividing by zero when nothing was decoded.
  auto rms = [](const std::vector<float>& s) {
    double sum = 0;
    for (const float v : s) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(s.size(), 1)));
  };
  // The capital M4A also checks that letter case does not matter. For that name -f ipod states the
  // container outright instead of leaving ffmpeg to derive it from the extension.
  for (const auto* name : {"talk.mp3", "talk.M4A"}) {
    ASSERT_EQ(run("ffmpeg -loglevel quiet -i " + quoted(path("source.wav")) + " -b:a 128k -y " +
                  quoted(path(name)) + (std::string(name).ends_with("A") ? " -f ipod" : "")),
              0)
        << name;
    auto decoded = decode_audio_file(path(name));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->sample_rate, 44100u) << name;
    EXPECT_EQ(decoded->channels, 2) << name;
    auto mono = load_audio_mono_16k(path(name));
    ASSERT_TRUE(mono) << name << ": " << mono.error().message();
    // Encoders pad the start and end by a frame or two.
    EXPECT_NEAR(static_cast<double>(mono->duration_ms), 2000.0, 80.0) << name;
    EXPECT_NEAR(rms(mono->samples), rms(source->samples), 0.05 * rms(source->samples)) << name;
  }
  // WAV data under an .mp3 name must be refused: the extension picks the reader, and the content
  // does not change that choice.
  std::filesystem::copy_file(path("source.wav"), path("wav.mp3"));
  auto refused = decode_audio_file(path("wav.mp3"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("audio decode: ")) << refused.error().message();
}

TEST_F(AudioDecodeTest, FailuresNameTheirReader) {
  // The length is passed explicitly because the literals contain null bytes, at which inserting
  // them as C strings would stop.
  std::ofstream(path("float.wav"), std::ios::binary)
      .write("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0\x80\x3e\0\0\0\xfa\0\0\x04\0\x20\0data\0\0\0\0",
             44);
  std::ofstream(path("u8.wav"), std::ios::binary)
      .write("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\x80\x3e\0\0\x01\0\x08\0data\0\0\0\0",
             44);
  std::ofstream(path("odd.wav"), std::ios::binary)
      .write(
          "RIFF\x27\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x03\0\0\0abc",
          47);
  std::ofstream(path("text.wav")) << "not audio at all";
  // A ".flac" file that holds MP3 frames.
  ASSERT_EQ(run("ffmpeg -loglevel quiet -f lavfi -i sine=d=0.5 -f mp3 -y " + quoted(path("mp3.flac"))), 0);
  // Messages are compared by their beginning, so the last case fixes only the reader's name and
  // leaves the library's wording open. A missing file is reported under "wav decode" for WAV but
  // under "io" for FLAC.
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"missing.wav", "wav decode: No such file or directory (os error 2)"},
      {"missing.flac", "io: No such file or directory (os error 2)"},
      {"float.wav", "wav decode: unsupported WAV format: Float/32bit (expected Int/16)"},
      {"u8.wav", "wav decode: unsupported WAV format: Int/8bit (expected Int/16)"},
      {"odd.wav", "wav decode: Failed to read enough bytes."},
      {"text.wav", "wav decode: no RIFF tag found"},
      {"mp3.flac", "flac decode: "},
  };
  for (const auto& c : cases) {
    auto decoded = decode_audio_file(path(c.name));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_TRUE(decoded.error().message().starts_with(c.message))
        << c.name << ": " << decoded.error().message();
  }
}

TEST_F(AudioDecodeTest, WavClaimingMoreDataThanItHoldsReadsWhatIsThere) {
  write_wav(path("cut.wav"), ramp(1000), 16000, 1);
  {
    // Opening for both reading and writing keeps the content; opening for writing alone would
    // empty the file.
    std::fstream f(path("cut.wav"), std::ios::in | std::ios::out | std::ios::binary);
    // In the plain 44-byte WAV header, which this test expects from write_wav, the data length
    // sits at bytes 40 to 43. Only that number changes and the samples stay as they were.
    f.seekp(40);
    const std::uint32_t claimed = 0xfffffff0;  // far beyond the file
    f.write(reinterpret_cast<const char*>(&claimed), 4);
  }
  auto decoded = decode_audio_file(path("cut.wav"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->samples, ramp(1000));
}

// A fuzz finding: four samples whose header claims 4 GHz had the resampler fill gigabytes.
TEST_F(AudioDecodeTest, ImplausibleSampleRateIsRefusedBeforeResampling) {
  // The largest 32-bit rate and the first one above the limit, 768001, must fail. Exactly 768000
  // passes further down, so the limit itself is allowed.
  for (const std::uint32_t rate : {0xffffffffu, kMaxSourceRate + 1}) {
    write_wav(path("fast.wav"), {1, 2, 3, 4}, rate, 1);
    auto loaded = load_audio_mono_16k(path("fast.wav"));
    ASSERT_FALSE(loaded) << rate;
    EXPECT_EQ(loaded.error().message(),
              "resample: Input sample rate " + std::to_string(rate) + " is over the supported 768000");
  }
  write_wav(path("top.wav"), std::vector<std::int16_t>(100, 7), kMaxSourceRate, 1);
  EXPECT_TRUE(load_audio_mono_16k(path("top.wav")));
}

TEST_F(AudioDecodeTest, CorruptFlacFrameIsSkipped) {
  const auto samples = ramp(16000 * 4);
  const auto file = flac_of("c.flac", samples, 16000, 1);
  const auto whole = decode_audio_file(file);
  ASSERT_TRUE(whole);
  // Damage bytes in the middle of the stream: one frame fails its check and is dropped.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Half the file size lands among the audio frames, far from the stream header, whose loss
    // would make the whole file unreadable.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(file) / 2));
    f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
  }
  auto damaged = decode_audio_file(file);
  ASSERT_TRUE(damaged) << damaged.error().message();
  // How much is lost depends on the encoder's frame size, so the test sets only bounds: something
  // is missing, but more than half survives.
  EXPECT_LT(damaged->samples.size(), whole->samples.size());
  EXPECT_GT(damaged->samples.size(), whole->samples.size() / 2);
}

TEST_F(AudioDecodeTest, MonoReductionAveragesChannelsAndPassesSixteenKilohertzThrough) {
  // Left at full scale, right silent, and one sample of an unfinished frame at the end.
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 8000; ++i) stereo.insert(stereo.end(), {32767, 0});
  stereo.push_back(1234);
  write_wav(path("s.wav"), stereo, 16000, 2);
  auto mono = load_audio_mono_16k(path("s.wav"));
  ASSERT_TRUE(mono) << mono.error().message();
  // The 16001 samples form 8000 full pairs, and the single one left over adds no output.
  ASSERT_EQ(mono->samples.size(), 8000u);
  // Full scale 32767 becomes 1.0 and silence 0.0, so their average is 0.5.
  EXPECT_FLOAT_EQ(mono->samples[0], 0.5f);
  EXPECT_EQ(mono->duration_ms, 500u);
  EXPECT_EQ(mono->source_rate, 16000u);
  EXPECT_EQ(mono->source_channels, 2);

  // A file without samples is a success with zero duration, even at a rate that would need
  // resampling.
  write_wav(path("empty.wav"), {}, 44100, 2);
  auto empty = load_audio_mono_16k(path("empty.wav"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
  EXPECT_EQ(empty->duration_ms, 0u);
}

// A FLAC file is reduced and resampled piece by piece as it decodes; the result must be the
// whole-buffer computation to the bit, over several one-second chunks and the zero-filled tail.
TEST_F(AudioDecodeTest, FlacLoadedPieceByPieceEqualsTheWholeBufferComputation) {
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 48000 * 3 + 1234; ++i) {
    const double t = i / 48000.0;
    stereo.push_back(static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t)));
    // Neighbouring values jump about between -10000 and 9999, so a sample lost or moved at a chunk
    // border changes the result. The largest product, 145233 * 7919, is about 1.15 billion and
    // fits in an int.
    stereo.push_back(static_cast<std::int16_t>((i * 7919) % 20000 - 10000));
  }
  const auto file = flac_of("long.flac", stereo, 48000, 2);
  auto decoded = decode_audio_file(file);
  ASSERT_TRUE(decoded) << decoded.error().message();
  std::vector<float> mono;
  for (std::size_t f = 0; f + 1 < decoded->samples.size(); f += 2) {
    // Equality to the bit needs the same float operations in the same order: scale each channel by
    // the reciprocal, add, then halve. Dividing by 32767 or adding first could round differently.
    const float sum = static_cast<float>(decoded->samples[f]) * (1.0f / 32767.0f) +
                      static_cast<float>(decoded->samples[f + 1]) * (1.0f / 32767.0f);
    mono.push_back(sum / 2.0f);
  }
  auto whole = resample_to_model_rate(mono, 48000);
  ASSERT_TRUE(whole);
  auto loaded = load_audio_mono_16k(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->samples, *whole);
  // 145234 frames at 48 frames per millisecond are 3025.7 ms, and the fraction is dropped.
  EXPECT_EQ(loaded->duration_ms, 3025u);
  EXPECT_EQ(loaded->source_rate, 48000u);
  EXPECT_EQ(loaded->source_channels, 2);
}

TEST_F(AudioDecodeTest, TwentyFourBitFlacKeepsTheUpperBits) {
  ASSERT_EQ(run("sox -n -b 24 -r 48000 -c 2 " + quoted(path("hi.flac")) + " synth 0.25 sine 440"), 0);
  auto decoded = decode_audio_file(path("hi.flac"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->sample_rate, 48000u);
  EXPECT_EQ(decoded->channels, 2);
  // A quarter of a second at 48 kHz is 12000 frames, each with two samples.
  EXPECT_EQ(decoded->samples.size(), 12000u * 2);
  // A peak this high is possible only if the upper 16 of the 24 bits are kept; a value shifted
  // eight bits too far could not exceed 127.
  EXPECT_GT(*std::max_element(decoded->samples.begin(), decoded->samples.end()), 20000);
}

TEST(ResampleTest, RatesAndLengths) {
  // Empty input is answered before the rate is looked at, so even rate 0 succeeds. The same rate
  // with samples is an error, as checked below.
  EXPECT_TRUE(resample_to_model_rate({}, 0)->empty());
  EXPECT_EQ(resample_to_model_rate({}, 0)->size(), 0u);
  const std::vector<float> input(100, 0.25f);
  EXPECT_EQ(*resample_to_model_rate(input, 16000), input);
  EXPECT_EQ(
      resample_to_model_rate(input, 0).error().message(),
      "resample: Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000");

  // 1.5 s at 48 kHz: one full second and a zero-padded last call cut to at most 8000 frames.
  const auto out = resample_to_model_rate(std::vector<float>(72000, 0.1f), 48000);
  ASSERT_TRUE(out);
  // The full second alone gives 16000 samples, so anything more comes from the padded last call;
  // 72000 / 3 = 24000 is the upper end.
  EXPECT_GT(out->size(), 16000u);
  EXPECT_LE(out->size(), 24000u);
  // Whole seconds leave no tail to pad, so the lengths are exact: 96000 / 3 = 32000, and one
  // second at 44.1 kHz gives 16000.
  EXPECT_EQ(resample_to_model_rate(std::vector<float>(96000, 0.0f), 48000)->size(), 32000u);
  EXPECT_EQ(resample_to_model_rate(std::vector<float>(44100, 0.0f), 44100)->size(), 16000u);
}

// Measures the amplitude of one frequency by correlating with a cosine and a sine; taking both
// together makes the phase irrelevant. A tone of amplitude A sums to about A * N / 2 over N
// samples, hence the factor 2 / N. from skips the start and must be smaller than the size, or the
// division is by zero.
double tone_level(const std::vector<float>& s, double hz, std::size_t from) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
    re += s[i] * std::cos(phase);
    im += s[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(s.size() - from);
}

TEST(ResampleTest, KeepsThePassBandAndRemovesWhatCannotBeRepresented) {
  std::vector<float> input(48000 * 3);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    input[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t) +
                                  0.5 * std::sin(2 * std::numbers::pi * 12000 * t));
  }
  const auto out = resample_to_model_rate(input, 48000);
  ASSERT_TRUE(out);
  // Three seconds at 16 kHz. The levels below skip the first second, which leaves 32000 samples,
  // or 2000 whole periods of the 1 kHz tone.
  ASSERT_EQ(out->size(), 48000u);
  // Past the converter's start-up latency the 1 kHz tone is intact; 12 kHz is above 8 kHz and
  // must not fold back to 4 kHz.
  EXPECT_NEAR(tone_level(*out, 1000, 16000), 0.5, 0.02);
  // At 16 kHz a 12 kHz tone would show up at 16 - 12 = 4 kHz. What is measured there must stay
  // below one percent of its original 0.5.
  EXPECT_LT(tone_level(*out, 4000, 16000), 0.005);
}

}  // namespace
}  // namespace kelvanto::transcriber
