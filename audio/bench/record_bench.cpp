/*
 * Measures a long capture through the whole Recorder, and the FLAC writer against the flac
 * program. For the first, the recorder asks DrivenSources for its two inputs, and the factory
 * keeps pointers to them so that the benchmark loop can push looped speech into each lane. A live
 * sink counts the mixed frames that come out, and the loop waits on that count before it delivers
 * more. The second encodes the same samples in this process and in a child process, and reports
 * CPU time and file size as ratios.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/audio/recording_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "speech_fixture.hpp"

namespace kelvanto::audio::bench {
namespace {

// A source whose runs the benchmark loop delivers itself.
class DrivenSource final : public CaptureSource {
 public:
  DrivenSource(std::string name, SourceFormat format) : name_(std::move(name)), format_(format) {}
  std::string name() const override { return name_; }
  // Keeps the callback for deliver and reports the format fixed at construction; no thread or
  // device is involved.
  std::expected<SourceFormat, CaptureError> start(LaneCallback callback) override {
    callback_.emplace(std::move(callback));
    return format_;
  }
  std::expected<void, CaptureError> stop() override {
    callback_.reset();
    return {};
  }
  // Calls the lane on the caller's own thread. Allowed only between start and stop, because the
  // optional is dereferenced without a check.
  void deliver(std::span<const float> run) { (*callback_)(run); }

 private:
  std::string name_;
  SourceFormat format_;
  std::optional<LaneCallback> callback_;
};

// Hands ownership of each source to the caller and keeps a plain pointer to it. The pointers are
// null until the source has been asked for, and are valid only as long as its owner keeps it.
class DrivenSources final : public CaptureSourceFactory {
 public:
  std::unique_ptr<CaptureSource> microphone(const std::optional<std::string>&) override {
    auto s = std::make_unique<DrivenSource>("Bench Mic", SourceFormat{48000, 2});
    mic = s.get();
    return s;
  }
  std::unique_ptr<CaptureSource> system_audio() override {
    auto s = std::make_unique<DrivenSource>(std::string(kSystemAudioLabel), SourceFormat{16000, 1});
    system = s.get();
    return s;
  }
  std::optional<OutputRoute> risky_output_route() override { return std::nullopt; }
  DrivenSource* mic = nullptr;
  DrivenSource* system = nullptr;
};

// Two hours of a meeting in 10 ms runs (48 kHz stereo microphone, 16 kHz system audio) pushed
// through the real recorder into a FLAC file as fast as the mixer takes them, never with more
// runs in flight than the pool holds.
void BM_RecordTwoHours(benchmark::State& state) {
  base::TempDir dir;
  const auto mic_audio =
      read_raw<float>(speech(dir.path(), "mic.f32", {"-t", "f32", "-r", "48000", "-c", "2"}));
  const auto system_audio =
      read_raw<float>(speech(dir.path(), "sys.f32", {"-t", "f32", "-r", "16000", "-c", "1"}));
  // Ten milliseconds at 48 kHz are 480 frames of two channels; at 16 kHz mono they are 160
  // samples.
  constexpr std::size_t kMicRun = 480 * 2;
  constexpr std::size_t kSystemRun = 160;
  // Two hours of 100 runs a second, 720,000 in all.
  constexpr std::uint64_t kRuns = 2 * 3600 * 100;
  constexpr std::uint64_t kMaxPairsAhead = 12;  // 24 runs in flight at most, of the pool's 32

  for (auto _ : state) {
    auto sources = std::make_shared<DrivenSources>();
    Recorder recorder(sources);
    std::atomic<std::uint64_t> frames{0};
    // The release here pairs with the acquire load in the loop below, which uses the count to see
    // how far the mixer has come.
    recorder.set_live_sink([&](std::span<const float> mono) {
      frames.fetch_add(mono.size(), std::memory_order_release);
      frames.notify_one();
    });
    base::log::Capture logs;
    if (!recorder.start(dir / "meeting.flac", {std::nullopt, true})) {
      state.SkipWithError("start failed");
      return;
    }
    // Read after the start, so opening the recording is not counted. The figure is for the whole
    // process and so includes this loop's own pushing and polling.
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    std::uint64_t rss_at_10_min = 0;
    std::size_t mic_at = 0, system_at = 0;
    for (std::uint64_t run = 0; run < kRuns; ++run) {
      // Goes back to the beginning when less than a full run is left, so a run is never split and
      // the short tail is skipped. The fixture must hold at least one run.
      if (mic_at + kMicRun > mic_audio.size()) mic_at = 0;
      if (system_at + kSystemRun > system_audio.size()) system_at = 0;
      sources->mic->deliver(std::span(mic_audio).subspan(mic_at, kMicRun));
      sources->system->deliver(std::span(system_audio).subspan(system_at, kSystemRun));
      mic_at += kMicRun;
      system_at += kSystemRun;
      // Paired frames lag the system lane only by the microphone converter's delay.
      for (;;) {
        const std::uint64_t done = frames.load(std::memory_order_acquire);
        // Compares the 16 kHz samples delivered with those mixed. After 100 runs 16,000 are in,
        // and the loop goes on once 14,080 are out, which is 12 runs of 160 behind.
        if ((run + 1) * kSystemRun <= done + kMaxPairsAhead * kSystemRun) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      // The baseline is taken ten minutes in, at run 60,000, so memory that the recorder takes
      // early on does not count as growth.
      if (run == 10 * 60 * 100) rss_at_10_min = rss_kib();
    }
    auto summary = recorder.stop();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
    if (!summary || summary->capture_fault) {
      state.SkipWithError("capture did not complete cleanly");
      return;
    }
    // The divisor is the length of the audio, 7,200 seconds, and not the time the run took: 72 CPU
    // seconds give 1 percent.
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / (kRuns / 100.0);
    // Both values become doubles before the subtraction, because an unsigned difference would wrap
    // if memory had shrunk.
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib()) - static_cast<double>(rss_at_10_min);
    // Read from the captured log, so the level, name and text here have to match what the recorder
    // writes.
    state.counters["cold_misses"] =
        static_cast<double>(logs.count(base::log::Level::warn, "kelvanto_audio::recorder", "cold-missed"));
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(summary->path)) / (1 << 20);
    state.counters["samples_written"] = static_cast<double>(summary->samples_written);
  }
}
BENCHMARK(BM_RecordTwoHours)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One 16 kHz stereo input encoded by the FLAC sink and by the flac program with the same settings.
void BM_FlacVsCli(benchmark::State& state) {
  base::TempDir dir;
  const auto raw = speech(dir.path(), "input.s16", {"-t", "s16", "-r", "16000", "-c", "2"});
  const auto once = read_raw<std::int16_t>(raw);
  // Ten minutes, the speech looped.
  std::vector<std::int16_t> input;
  while (input.size() < 2 * 16000 * 600) input.insert(input.end(), once.begin(), once.end());
  // Cuts the overshoot of the last loop, leaving exactly 19,200,000 samples for both encoders.
  input.resize(2 * 16000 * 600);
  const auto input_path = dir / "input10.s16";
  {
    // The inner scope closes the stream, so the file is complete on disk before the flac program
    // opens it.
    std::ofstream out(input_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
  }
  for (auto _ : state) {
    const double ours_start = cpu_seconds(RUSAGE_THREAD);
    auto writer = RecordingWriter::create(dir / "ours.flac", kRecordingFormat);
    // Hands over 4,096 stereo frames at a time, the block size the command line is given too. The
    // last piece is shorter, 6,144 values.
    for (std::size_t at = 0; at < input.size(); at += 2 * 4096) {
      (void)writer->write_i16(
          std::span(input).subspan(at, std::min<std::size_t>(2 * 4096, input.size() - at)));
    }
    (void)std::move(*writer).finalize();
    const double ours = cpu_seconds(RUSAGE_THREAD) - ours_start;

    // This clock covers only children that have been waited for, and the difference leaves out
    // those that ended before it, such as any that made the fixture.
    const double cli_start = cpu_seconds(RUSAGE_CHILDREN);
    // The input has no header, so the options must state its byte order, sign, channels, width and
    // rate. The encoder options after -5 replace that preset's own values.
    if (!run({"flac",
              "-s",
              "-f",
              "--force-raw-format",
              "--endian=little",
              "--sign=signed",
              "--channels=2",
              "--bps=16",
              "--sample-rate=16000",
              "-5",
              "-b",
              "4096",
              "-m",
              "-l",
              "10",
              "-q",
              "15",
              "-A",
              "tukey(0.4)",
              "--no-padding",
              "--no-seektable",
              "-o",
              (dir / "cli.flac").string(),
              input_path.string()})) {
      state.SkipWithError("flac failed");
      return;
    }
    const double cli = cpu_seconds(RUSAGE_CHILDREN) - cli_start;
    // Below 1 means the writer used less CPU time than the program: 0.5 is half.
    state.counters["cpu_ratio"] = ours / cli;
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(dir / "ours.flac")) /
                                   static_cast<double>(std::filesystem::file_size(dir / "cli.flac"));
    state.counters["ours_cpu_s"] = ours;
    state.counters["cli_cpu_s"] = cli;
  }
}
BENCHMARK(BM_FlacVsCli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvanto::audio::bench

BENCHMARK_MAIN();
