/*
 * Checks how microphone and system audio are paired into a stereo recording, first one mixer step
 * at a time and then through the whole worker. The step tests call the mixer on the test's own
 * thread and pass the elapsed milliseconds by hand, so stalls of many seconds need no waiting. The
 * worker tests send runs through real callbacks into a channel and end the worker with a stop
 * marker, a write failure or the loss of the last sender. In both, the microphone is the left
 * channel and system audio the right, and counts of written samples include both channels. The
 * files are then read back to compare contents or sizes.
 */
#include "kelvanto/audio/mixer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio_test_support.hpp"
#include "kelvanto/audio/lane_callback.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_audio::recorder";

// The default of 16 kHz mono needs no conversion, so the mixer gets the test's values unchanged
// and the written samples can be predicted exactly.
LaneResampler resampler(std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  return std::move(*LaneResampler::create({rate, channels}));
}

MixerMessage run(CaptureLane lane, std::vector<float> samples) {
  auto m = std::make_unique<CaptureMessage>();
  m->lane = lane;
  m->samples = std::move(samples);
  return m;
}

// A mixer's pieces with a WAV file, so the frames written can be read back exactly.
struct MixerFixture {
  explicit MixerFixture(bool with_system)
      : lanes(resampler(), with_system ? std::optional(resampler()) : std::nullopt) {}

  // A failed ASSERT here leaves only this function, not the calling test, which goes on with its
  // next line.
  void step(CaptureLane l, std::vector<float> samples, std::uint64_t elapsed_ms = 0) {
    auto result = mixer_step(lanes, writer, run(l, std::move(samples)), health, elapsed_ms, sink_ptr(), pool);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, StepResult::Continue);
  }
  // An unset function becomes a null pointer, so a test has a live sink only if it assigns one.
  const LiveAudioSink* sink_ptr() const { return sink ? &sink : nullptr; }
  // Moves the writer out, so it can be called once per fixture, and samples_written() has to be
  // read before it.
  std::vector<std::int16_t> finish(std::uint64_t elapsed_ms = 0) {
    EXPECT_FALSE(mixer_stop_drain(lanes, std::move(writer), sink_ptr(), elapsed_ms).error);
    return testing::wav_samples(dir / "audio.wav");
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // writer creates its file in it, and it outlives the writer.
  base::TempDir dir;
  MixerLanes lanes;
  RecordingWriter writer = std::move(*RecordingWriter::create(dir / "audio.wav", kRecordingFormat));
  CaptureHealth health;
  CaptureBufferPool pool;
  LiveAudioSink sink;
};

// Starts at c and takes every second sample: 0 gives the microphone, 1 the system lane.
std::vector<std::int16_t> channel(const std::vector<std::int16_t>& interleaved, int c) {
  std::vector<std::int16_t> out;
  for (std::size_t i = c; i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
  return out;
}

// A microphone that went quiet for good (unplugged) in a recording without system audio: the stop
// keeps the recording's time with silence; a short gap, or a lane that never sent, is left as it is.
TEST(MixerTest, TheStopKeepsTheTimeOfALaneThatWentQuietForGood) {
  struct Case {
    std::uint64_t last_run_ms;  // 0: the lane never sent
    std::uint64_t stop_ms;
    std::size_t frames;
  };
  // First case: one second of audio arrives at 1000 ms and the stop comes at 5000 ms, so silence
  // extends the file to 5 s. In the second the gap is one millisecond short of kLaneGoneMs, so the
  // file stays at 16000 frames.
  for (const auto& c :
       {Case{1000, 5000, 5 * 16000}, Case{1000, 1000 + kLaneGoneMs - 1, 16000}, Case{0, 5000, 0}}) {
    MixerFixture f(false);
    if (c.last_run_ms > 0) f.step(CaptureLane::Mic, std::vector<float>(16000, 0.5f), c.last_run_ms);
    EXPECT_EQ(f.finish(c.stop_ms).size(), 2 * c.frames) << c.last_run_ms << " " << c.stop_ms;
  }
}

TEST(MixerTest, WithoutASystemLaneEveryMicSampleIsWrittenAtOnce) {
  MixerFixture f(false);
  f.step(CaptureLane::Mic, std::vector<float>(1000, 0.5f));
  EXPECT_EQ(f.writer.samples_written(), 2000u);
  const auto samples = f.finish();
  // Scaling is by 32767 and cuts towards zero: 0.5 gives 16383.5 and is stored as 16383.
  EXPECT_EQ(channel(samples, 0), std::vector<std::int16_t>(1000, 16383));
  EXPECT_EQ(channel(samples, 1), std::vector<std::int16_t>(1000, 0));
}

TEST(MixerTest, LanesPairByPositionAndTheTailIsFilledWithZeros) {
  MixerFixture f(true);
  f.step(CaptureLane::Mic, std::vector<float>(20000, 0.5f));
  EXPECT_EQ(f.writer.samples_written(), 0u);
  f.step(CaptureLane::System, std::vector<float>(16000, -0.25f));
  // Only frames that both lanes can fill are written: 16000 pairs make 32000 samples, and the 4000
  // microphone samples without a partner wait in the lane's output.
  EXPECT_EQ(f.writer.samples_written(), 32000u);
  EXPECT_EQ(f.lanes.mic.output().size(), 4000u);
  const auto samples = f.finish();
  // The stop writes the 4000 waiting samples against zeros, giving 20000 frames. On the right,
  // -0.25 scales to -8191.75 and is cut to -8191.
  ASSERT_EQ(samples.size(), 40000u);
  const auto left = channel(samples, 0);
  const auto right = channel(samples, 1);
  EXPECT_EQ(left, std::vector<std::int16_t>(20000, 16383));
  EXPECT_EQ(std::vector<std::int16_t>(right.begin(), right.begin() + 16000),
            std::vector<std::int16_t>(16000, -8191));
  EXPECT_EQ(std::vector<std::int16_t>(right.begin() + 16000, right.end()),
            std::vector<std::int16_t>(4000, 0));
}

TEST(MixerTest, HealthSmoothsAndCountsAudibleRuns) {
  MixerFixture f(false);
  LaneHealth& h = f.health.mic;
  f.step(CaptureLane::Mic, std::vector<float>(100, 0.4f), 10);
  EXPECT_FLOAT_EQ(h.rms.load(), 0.2f);  // rising: halfway
  // The peak follows the smoothed level, 0.2, not the run's own RMS of 0.4.
  EXPECT_FLOAT_EQ(h.peak_rms.load(), 0.2f);
  f.step(CaptureLane::Mic, std::vector<float>(100, 0.0f), 20);
  EXPECT_FLOAT_EQ(h.rms.load(), 0.85f * 0.2f);  // falling: 15 % of the way
  EXPECT_FLOAT_EQ(h.peak_rms.load(), 0.2f);
  EXPECT_EQ(h.samples.load(), 200u);
  EXPECT_TRUE(h.ever_audible.load());
  // The silent run at 20 ms adds to the sample count but does not move the time of the last
  // audible one.
  EXPECT_EQ(h.last_audible_ms.load(), 10u);

  f.step(CaptureLane::Mic, {}, 30);  // an empty run changes nothing
  EXPECT_EQ(h.samples.load(), 200u);
  EXPECT_FLOAT_EQ(h.rms.load(), 0.85f * 0.2f);

  // The threshold is the single-precision 0.003, compared in double precision.
  MixerFixture g(false);
  g.step(CaptureLane::Mic, std::vector<float>(10, 0.00299f), 5);
  EXPECT_FALSE(g.health.mic.ever_audible.load());
  // The run's own RMS decides, and reaching the threshold is enough. The smoothed level is still
  // below it here: 0.0015 after the first run, then halfway to 0.003, about 0.0022.
  g.step(CaptureLane::Mic, std::vector<float>(10, 0.003f), 6);
  EXPECT_TRUE(g.health.mic.ever_audible.load());
  EXPECT_EQ(g.health.mic.last_audible_ms.load(), 6u);
}

TEST(MixerTest, LiveSinkGetsTheClampedSumOfEachStretch) {
  MixerFixture f(true);
  std::vector<std::vector<float>> received;
  // The span is a view of the mixer's samples, so the test keeps a copy to look at after the step.
  f.sink = [&](std::span<const float> mono) { received.emplace_back(mono.begin(), mono.end()); };
  f.step(CaptureLane::Mic, {0.8f, 0.25f});
  EXPECT_TRUE(received.empty());  // no frame yet
  f.step(CaptureLane::System, {0.7f, -0.5f});
  ASSERT_EQ(received.size(), 1u);
  // 0.8 + 0.7 = 1.5 is clamped to 1.0, while 0.25 - 0.5 = -0.25 is within range and passes
  // unchanged.
  EXPECT_EQ(received[0], (std::vector<float>{1.0f, -0.25f}));
}

TEST(MixerTest, QuietLaneIsPaddedAfterTenSecondsOfBacklog) {
  log::Capture logs;
  MixerFixture f(true);
  f.step(CaptureLane::System, std::vector<float>(1600, 0.1f), 0);
  // The microphone goes on, the system lane sends nothing more.
  for (std::uint64_t ms = 100; ms <= 12000; ms += 100)
    f.step(CaptureLane::Mic, std::vector<float>(1600, 0.5f), ms);
  // Up to 10 s nothing past the first 0.1 s can be paired; from then on everything flows.
  EXPECT_EQ(f.writer.samples_written(), 2u * 120 * 1600);
  // The stall lasts beyond 10 s and several more runs are padded, yet the warning is given once.
  EXPECT_EQ(logs.count(log::Level::warn, std::string(kTarget), "system lane has sent nothing for 10 s"), 1u);

  // The lane comes back: its samples follow the silence, and a later stall warns again.
  f.step(CaptureLane::System, std::vector<float>(1600, 0.2f), 12100);
  f.step(CaptureLane::Mic, std::vector<float>(1600, 0.5f), 12100);
  EXPECT_EQ(f.writer.samples_written(), 2u * 121 * 1600);
  const auto right = channel(f.finish(), 1);
  // The right channel shows the three parts in order: 0.1 as 3276, the padding from frame 1600,
  // and 0.2 as 6553 from frame 192000, where the lane came back. Its new samples follow the
  // silence and do not replace it.
  EXPECT_EQ(right[0], 3276);
  EXPECT_EQ(right[1600], 0);
  EXPECT_EQ(right[120 * 1600], 6553);
}

TEST(MixerTest, LateLaneKeepsItsLag) {
  log::Capture logs;
  MixerFixture f(true);
  // 15 s of microphone waited in the channel before the mixer started; the system lane starts now.
  f.step(CaptureLane::Mic, std::vector<float>(15 * 16000, 0.5f), 0);
  for (std::uint64_t ms = 10; ms <= 11000; ms += 10)
    f.step(CaptureLane::System, std::vector<float>(160, 0.1f), ms);
  // The system lane sent 1100 * 160 = 176000 samples, and just as many frames are written; 64000
  // of the 240000 microphone samples still wait. A backlog above 10 s must not cause padding while
  // the other lane keeps sending, or its audio would be shifted.
  EXPECT_EQ(f.writer.samples_written(), 2u * 1100 * 160);
  EXPECT_FALSE(logs.contains(log::Level::warn, std::string(kTarget), "padding"));
}

// The whole thread body, fed through real callbacks.
struct WorkerFixture {
  explicit WorkerFixture(RecordingWriter w, bool with_system = true) {
    // Each callback and stop_sender hold a sender for the same channel. The local one goes when
    // the constructor ends, so the channel closes once the fixture's own senders are gone.
    auto [s, r] = make_capture_channel();
    mic.emplace(s, pool, CaptureLane::Mic);
    if (with_system) system.emplace(s, pool, CaptureLane::System);
    stop_sender = s;
    inputs.emplace(MixerInputs{
        std::move(r), MixerLanes(resampler(), with_system ? std::optional(resampler()) : std::nullopt),
        std::move(w), std::chrono::steady_clock::now(), health, nullptr, pool});
  }
  // Moves the inputs into the worker and returns when it ends, so a fixture can run it once.
  MixerOutcome run_worker() { return mixer_worker(std::move(*inputs)); }

  std::shared_ptr<CaptureBufferPool> pool = std::make_shared<CaptureBufferPool>();
  std::shared_ptr<CaptureHealth> health = std::make_shared<CaptureHealth>();
  std::optional<LaneCallback> mic;
  std::optional<LaneCallback> system;
  CaptureSender stop_sender;
  std::optional<MixerInputs> inputs;
};

TEST(MixerWorkerTest, RunsBehindTheStopMarkerAreStillMixed) {
  base::TempDir dir;
  WorkerFixture f(std::move(*RecordingWriter::create(dir / "audio.wav", kRecordingFormat)));
  const std::vector<float> samples(500, 0.5f);
  (*f.mic)(samples);
  (*f.system)(samples);
  ASSERT_TRUE(f.stop_sender.send(make_stop_message()).has_value());
  (*f.mic)(samples);  // still delivering while being stopped
  log::Capture logs;
  // Everything is already queued, so the worker can run on this thread with a fixed message order.
  const MixerOutcome outcome = f.run_worker();
  EXPECT_EQ(outcome.kind, MixerOutcome::Kind::Clean);
  // The microphone has 500 frames on each side of the marker and the system lane 500 in all, so
  // the last 500 frames get a silent right channel.
  EXPECT_EQ(outcome.samples_written, 2u * 1000);
  EXPECT_EQ(testing::wav_samples(dir / "audio.wav").size(), 2000u);
  EXPECT_TRUE(logs.contains(log::Level::debug, std::string(kTarget), "capture buffer pool: 0 cold misses"));
}

TEST(MixerWorkerTest, NoAudioEndsCleanWithNothingWritten) {
  base::TempDir dir;
  WorkerFixture f(std::move(*RecordingWriter::create(dir / "audio.flac", kRecordingFormat)));
  ASSERT_TRUE(f.stop_sender.send(make_stop_message()).has_value());
  const MixerOutcome outcome = f.run_worker();
  EXPECT_EQ(outcome.kind, MixerOutcome::Kind::Clean);
  EXPECT_EQ(outcome.samples_written, 0u);
  // A FLAC stream without audio is just its header: a 4-byte marker, a 4-byte block header and 34
  // bytes of stream information.
  EXPECT_EQ(std::filesystem::file_size(dir / "audio.flac"), 42u);
}

TEST(MixerWorkerTest, WriteFailureFinalisesThePartialFileAndLanesLogTheirLoss) {
  base::TempDir dir;
  // A frame is two 16-bit samples, 4 bytes, so the limit equals 1500 frames. The first 1000 fit;
  // the next 1000 would pass it and are refused as a whole, which leaves 2000 samples.
  WorkerFixture f(std::move(*RecordingWriter::create_wav(dir / "audio.wav", kRecordingFormat, 4 * 1500)));
  const std::vector<float> samples(1000, 0.5f);
  log::Capture logs;
  std::thread mixer([&] {
    const MixerOutcome outcome = f.run_worker();
    EXPECT_EQ(outcome.kind, MixerOutcome::Kind::Fault);
    EXPECT_EQ(outcome.error->message(), "writer error: wav size limit reached");
    EXPECT_EQ(outcome.samples_written, 2000u);
  });
  for (int i = 0; i < 2; ++i) {
    (*f.mic)(samples);
    (*f.system)(samples);
  }
  // No stop marker is sent: the write failure ends the worker by itself. Joining first makes sure
  // that the runs below meet a worker that is gone.
  mixer.join();
  for (int i = 0; i < 3; ++i) {
    (*f.mic)(samples);
    (*f.system)(samples);
  }
  EXPECT_TRUE(
      logs.contains(log::Level::error, std::string(kTarget),
                    "KVT-994: mixer worker fault mid-recording: writer error: wav size limit reached — "
                    "finalizing partial recording"));
  // Each lane loses three runs but reports the loss once.
  EXPECT_EQ(logs.count(log::Level::error, std::string(kTarget), "mixer worker is gone — mic"), 1u);
  EXPECT_EQ(logs.count(log::Level::error, std::string(kTarget), "mixer worker is gone — system"), 1u);
  const auto bytes = testing::read_bytes(dir / "audio.wav");
  EXPECT_EQ(bytes.size(), 44u + 4000u);
  // Offset 40 of the header holds the byte count of the audio data, which must match the samples
  // that landed although the recording broke off.
  EXPECT_EQ(testing::le32(bytes, 40), 4000u);
}

TEST(MixerWorkerTest, ATailThatDoesNotFitLeavesTheLandedSamplesCounted) {
  base::TempDir dir;
  // The limit equals 900 frames. The 700 paired frames fit, but the 300 that the stop pads with
  // silence would make 1000, so the failure comes in the drain and not in a mixing step.
  WorkerFixture f(std::move(*RecordingWriter::create_wav(dir / "audio.wav", kRecordingFormat, 4 * 900)));
  (*f.mic)(std::vector<float>(1000, 0.5f));
  (*f.system)(std::vector<float>(700, 0.5f));
  ASSERT_TRUE(f.stop_sender.send(make_stop_message()).has_value());
  const MixerOutcome outcome = f.run_worker();
  EXPECT_EQ(outcome.kind, MixerOutcome::Kind::DrainFailed);
  EXPECT_EQ(outcome.error->message(), "writer error: wav size limit reached");
  // The note's length comes from this count: it is what the file holds, not nothing.
  EXPECT_GT(outcome.samples_written, 0u);
  EXPECT_EQ(outcome.samples_written, testing::wav_samples(dir / "audio.wav").size());
}

TEST(MixerWorkerTest, ChannelClosingEndsTheCaptureCleanly) {
  base::TempDir dir;
  WorkerFixture f(std::move(*RecordingWriter::create(dir / "audio.flac", kRecordingFormat)), false);
  (*f.mic)(std::vector<float>(5000, 0.25f));
  // Drops both senders before the worker starts, since it runs on this thread. The run already
  // queued must still be written: 5000 frames, 10000 samples.
  f.mic.reset();
  f.stop_sender = CaptureSender();
  const MixerOutcome outcome = f.run_worker();
  EXPECT_EQ(outcome.kind, MixerOutcome::Kind::Clean);
  EXPECT_EQ(outcome.samples_written, 10000u);
  testing::expect_flac_verifies(dir / "audio.flac");
}

}  // namespace
}  // namespace kelvanto::audio
