// Transcription against whisper.cpp's own command-line program, and audio loading against ffmpeg.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr int kThreads = 1;  // one decoder thread: steady figures on a shared machine

const base::TempDir& fixtures() {
  static const base::TempDir dir;
  return dir;
}

void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// 30 s of speech at 16 kHz, mono.
const std::filesystem::path& speech_30s() {
  static const auto path = [] {
    const auto raw = fixtures() / "speech-raw.wav";
    must(fmt::format(
        "espeak-ng -w '{}' 'Thank you all for joining. Today we look at the quarterly numbers, the hiring "
        "plan and the launch date. Sales grew in every region, costs stayed flat, and the team is on "
        "track. Next week we decide on the new office and the budget for travel.'",
        raw.string()));
    const auto out = fixtures() / "speech-30s.wav";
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
BENCHMARK(BM_TranscribeOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` once per iteration; its processes' CPU time per run is the `child_cpu_s`
// counter, comparable with our CPU time on a loaded machine.
void run_program_measured(benchmark::State& state, const std::string& command) {
  const double before = children_cpu_seconds();
  for (auto _ : state) must(command);
  state.counters["child_cpu_s"] =
      benchmark::Counter((children_cpu_seconds() - before) / static_cast<double>(state.iterations()));
}

void BM_TranscribeWhisperCli(benchmark::State& state) {
  const auto command =
      fmt::format("'{}' -m '{}' -f '{}' -t {} -l en -fa -bs 1 -np > /dev/null 2>&1", KELVANTO_WHISPER_CLI,
                  KELVANTO_TEST_WHISPER_MODEL, speech_30s().string(), kThreads);
  run_program_measured(state, command);
}
BENCHMARK(BM_TranscribeWhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
  const auto command = fmt::format("ffmpeg -loglevel quiet -i '{}' -ac 1 -ar 16000 -f f32le - > /dev/null",
                                   flac_10min().string());
  run_program_measured(state, command);
}
BENCHMARK(BM_LoadAudioMono16kFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Resample60MinTo16k(benchmark::State& state) {
  const std::vector<float> input(48000 * 60 * 60, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(resample_to_model_rate(input, 48000));
}
BENCHMARK(BM_Resample60MinTo16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace kelvanto::transcriber

BENCHMARK_MAIN();
