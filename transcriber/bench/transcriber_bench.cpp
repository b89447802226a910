// Transcription against whisper.cpp's own command-line program, and audio loading against ffmpeg.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr int kThreads = 1;  // one decoder thread: steady figures on a shared machine

// Made on the first call and shared by every benchmark in the run, so a generated audio file stays
// in place for the later ones that ask for it again.
const base::TempDir& fixtures() {
  static const base::TempDir dir;
  return dir;
}

// `std::system` waits for the shell and gives its status. Anything but 0 ends the whole run, so a
// missing tool or a failed conversion never leaves figures behind.
void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// 30 s of speech at 16 kHz, mono.
const std::filesystem::path& speech_30s() {
  // The lambda runs on the first call only. Callers take the path before their timed loop, so
  // making the clip is not measured.
  static const auto path = [] {
    const auto raw = fixtures() / "speech-raw.wav";
    // The spoken text sits in single quotes for the shell, so it must hold no apostrophe.
    must(fmt::format(
        "espeak-ng -w '{}' 'Thank you all for joining. Today we look at the quarterly numbers, the hiring "
        "plan and the launch date. Sales grew in every region, costs stayed flat, and the team is on "
        "track. Next week we decide on the new office and the budget for travel.'",
        raw.string()));
    const auto out = fixtures() / "speech-30s.wav";
    // Four copies are joined, then cut at 30 s. `trim` shortens but does not pad, so the raw clip
    // must last at least 7.5 s for the result to be a full 30 s.
    must(fmt::format("sox '{0}' '{0}' '{0}' '{0}' -r 16000 -c 1 -b 16 '{1}' trim 0 30", raw.string(),
                     out.string()));
    return out;
  }();
  return path;
}

// Ten minutes of 48 kHz stereo, as a recording would be.
const std::filesystem::path& flac_10min() {
  static const auto path = [] {
    const auto out = fixtures() / "ten-minutes.flac";
    must(fmt::format("sox -n -r 48000 -c 2 -b 16 '{}' synth 600 sine 300 brownnoise 2>/dev/null",
                     out.string()));
    return out;
  }();
  return path;
}

void BM_TranscribeOurs(benchmark::State& state) {
  // The override wins over the model folders for every key, so "tiny.en" below loads this file
  // although the folder given to the provider is only the fixtures folder.
  setenv("KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL, 1);
  WhisperProvider provider(ModelDirs{fixtures().path(), std::nullopt});
  const TranscribeOptions options{.language = "en", .threads = kThreads};
  const auto& audio = speech_30s();
  for (auto _ : state) {
    // Cold, like the command-line program: the model is loaded for every run.
    provider.unload_resident_whisper();
    auto result = provider.transcribe(audio, {{"model", "tiny.en"}}, options, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  unsetenv("KELVANTO_WHISPER_MODEL");
}
// The count is fixed because every iteration is a full model load and transcription; wall time is
// what gets reported.
BENCHMARK(BM_TranscribeOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// `RUSAGE_CHILDREN` covers only children that have ended and been waited for, which `must`
// ensures. Microseconds need no carry: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` once per iteration; its processes' CPU time per run is the `child_cpu_s`
// counter, comparable with our CPU time on a loaded machine.
void run_program_measured(benchmark::State& state, const std::string& command) {
  // The kernel's figure adds up over the life of this process, so the fixture tools and earlier
  // benchmarks are already in it; the snapshot takes them out.
  const double before = children_cpu_seconds();
  for (auto _ : state) must(command);
  state.counters["child_cpu_s"] =
      benchmark::Counter((children_cpu_seconds() - before) / static_cast<double>(state.iterations()));
}

void BM_TranscribeWhisperCli(benchmark::State& state) {
  // Thread count and language match `BM_TranscribeOurs`, and the beam size is 1. Building the
  // command also creates the clip, before the CPU snapshot in `run_program_measured`.
  const auto command =
      fmt::format("'{}' -m '{}' -f '{}' -t {} -l en -fa -bs 1 -np > /dev/null 2>&1", KELVANTO_WHISPER_CLI,
                  KELVANTO_TEST_WHISPER_MODEL, speech_30s().string(), kThreads);
  run_program_measured(state, command);
}
BENCHMARK(BM_TranscribeWhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Ours and whisper-cli one after the other, three rounds, so each pair of runs meets the same
// load. Both run in this process's session (one scheduling group with the kernel's autogroups),
// at the same nice level and on one thread; each run's involuntary context switches show which
// one the scheduler preempted more.
void BM_TranscribeOursThenWhisperCli(benchmark::State& state) {
  setenv("KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL, 1);
  WhisperProvider provider(ModelDirs{fixtures().path(), std::nullopt});
  const TranscribeOptions options{.language = "en", .threads = kThreads};
  const auto& audio = speech_30s();
  const auto command =
      fmt::format("'{}' -m '{}' -f '{}' -t {} -l en -fa -bs 1 -np > /dev/null 2>&1", KELVANTO_WHISPER_CLI,
                  KELVANTO_TEST_WHISPER_MODEL, audio.string(), kThreads);
  // The start values lie outside any expected ratio, so the first round replaces both. Ratios are
  // ours over theirs: 3 s against 4 s gives 0.75, and below 1 means ours was quicker.
  double worst = 0, best = 1e9, ours_wall = 0, cli_wall = 0, ours_cpu = 0, cli_cpu = 0, ours_preempted = 0,
         cli_preempted = 0;
  for (auto _ : state) {
    rusage self_before{}, children_before{}, self_after{}, children_after{};
    getrusage(RUSAGE_SELF, &self_before);
    auto start = std::chrono::steady_clock::now();
    // Inside the timed span, so that each round loads the model again, as the other program must.
    provider.unload_resident_whisper();
    auto result = provider.transcribe(audio, {{"model", "tiny.en"}}, options, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &self_after);
    // Taken right before the command, so the difference holds this round's child processes alone.
    // `RUSAGE_SELF` leaves children out, which keeps the two sides apart.
    getrusage(RUSAGE_CHILDREN, &children_before);
    start = std::chrono::steady_clock::now();
    must(command);
    const double cli = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_CHILDREN, &children_after);
    worst = std::max(worst, ours / cli);
    best = std::min(best, ours / cli);
    ours_wall += ours;
    cli_wall += cli;
    // User plus system time, after minus before, over all threads of this process.
    ours_cpu += seconds(self_after.ru_utime) + seconds(self_after.ru_stime) - seconds(self_before.ru_utime) -
                seconds(self_before.ru_stime);
    cli_cpu += seconds(children_after.ru_utime) + seconds(children_after.ru_stime) -
               seconds(children_before.ru_utime) - seconds(children_before.ru_stime);
    ours_preempted += static_cast<double>(self_after.ru_nivcsw - self_before.ru_nivcsw);
    cli_preempted += static_cast<double>(children_after.ru_nivcsw - children_before.ru_nivcsw);
  }
  // Sums become averages per round; the two ratios stay as they are, being the extremes over the
  // rounds.
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_wall_s"] = ours_wall / runs;
  state.counters["cli_wall_s"] = cli_wall / runs;
  state.counters["ours_cpu_s"] = ours_cpu / runs;
  state.counters["cli_cpu_s"] = cli_cpu / runs;
  state.counters["wall_ratio_min"] = best;
  state.counters["wall_ratio_max"] = worst;
  state.counters["ours_preempted"] = ours_preempted / runs;
  state.counters["cli_preempted"] = cli_preempted / runs;
  unsetenv("KELVANTO_WHISPER_MODEL");
}
// The time reported for the benchmark itself spans both programs; the counters tell them apart.
BENCHMARK(BM_TranscribeOursThenWhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadAudioMono16kOurs(benchmark::State& state) {
  const auto& flac = flac_10min();
  for (auto _ : state) {
    auto mono = load_audio_mono_16k(flac);
    if (!mono) state.SkipWithError(mono.error().message().c_str());
    benchmark::DoNotOptimize(mono);
  }
}
BENCHMARK(BM_LoadAudioMono16kOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_LoadAudioMono16kFfmpeg(benchmark::State& state) {
  // Asks for the same product as `load_audio_mono_16k`: one channel, 16 kHz, 32-bit floats. The
  // format is named because standard output has no extension to tell it from. Starting the process
  // counts in its time.
  const auto command = fmt::format("ffmpeg -loglevel quiet -i '{}' -ac 1 -ar 16000 -f f32le - > /dev/null",
                                   flac_10min().string());
  run_program_measured(state, command);
}
BENCHMARK(BM_LoadAudioMono16kFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Resample60MinTo16k(benchmark::State& state) {
  // One hour is 172,800,000 samples, which still fits an `int`, and takes about 691 MB as floats.
  // It is filled once, outside the timed loop.
  const std::vector<float> input(48000 * 60 * 60, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(resample_to_model_rate(input, 48000));
}
BENCHMARK(BM_Resample60MinTo16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace kelvanto::transcriber

BENCHMARK_MAIN();
