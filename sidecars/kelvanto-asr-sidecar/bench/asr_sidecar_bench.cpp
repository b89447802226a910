// One whole companion run (start, load, transcribe, write the result) on a 30 s recording against
// whisper.cpp's parakeet-cli from the same build: same model file, same recording, four threads.
// Both spend their time in the library's four-thread decode, whose wall time swings several-fold
// with what else the machine runs; BM_CompanionRunThenParakeetCli alternates the two so each pair
// meets the same load, and its ratios are the figures to compare.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto_test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Lays out a folder that the companion accepts as a complete version 2 install, plus the
// recording. `dir` has to stay the first member, since the paths below are built from it in order
// of declaration.
struct Fixture {
  kelvanto::base::TempDir dir;
  fs::path model_dir = dir / "asr" / "models";
  // A sibling of `model_dir`, because the companion looks for the bundle in that folder's parent.
  fs::path bundle = dir / "asr" / "parakeet-tdt-0.6b-v2-coreml";
  fs::path model = bundle / "ggml-parakeet-tdt-0.6b-v2.bin";
  fs::path audio = dir / "meeting.wav";

  Fixture() {
    fs::create_directories(model_dir);
    fs::create_directories(bundle);
    // The companion checks that these exist but loads only the weights, so empty files are enough.
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                             "JointDecision.mlmodelc", "parakeet_vocab.json"})
      std::ofstream(bundle / name) << "";
    fs::copy_file(KELVANTO_TEST_PARAKEET_MODEL, model);
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(audio.c_str(), SFM_WRITE, &info);
    // 30 s at 16,000 samples a second is 480,000 samples, already mono and at the rate the engine
    // takes.
    std::vector<short> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      // A rising tone: with phase 2π(200 + 30t)t the frequency is 200 + 60t Hz, from 200 Hz at the
      // start to 2,000 Hz at 30 s. The peak of 9,000 fits a 16-bit sample.
      samples[i] = static_cast<short>(9000.0 * std::sin(2.0 * M_PI * (200.0 + 30.0 * t) * t));
    }
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
  }
};

// Built on first use and then shared, so the model is copied once for the whole program.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

bool run(kelvanto::platform::SpawnOptions options, const std::string& input) {
  auto child = kelvanto::platform::Subprocess::spawn(options);
  if (!child) return false;
  (void)kelvanto::platform::write_all(child->stdin_pipe().get(), input, std::nullopt);
  // Closing the pipe gives the child its end of input; the companion reads until then and would
  // otherwise never start work.
  child->stdin_pipe().reset();
  (void)kelvanto::platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(),
                                         std::nullopt);
  // Waiting comes after both outputs are drained, since a child blocked on a full pipe would never
  // exit.
  const auto status = child->wait();
  return status && status->success();
}

kelvanto::platform::SpawnOptions companion() {
  kelvanto::platform::SpawnOptions options;
  options.program = KELVANTO_ASR_SIDECAR_BINARY;
  return options;
}

// Names no version, which the companion takes as version 2, the bundle laid out above. The paths
// go in unescaped, so they must hold no quote or backslash.
std::string companion_request() {
  const auto& f = fixture();
  return R"({"model_dir":")" + f.model_dir.string() + R"(","out_path":")" + (f.dir / "out.json").string() +
         R"(","audio_path":")" + f.audio.string() + "\"}";
}

kelvanto::platform::SpawnOptions parakeet_cli() {
  const auto& f = fixture();
  kelvanto::platform::SpawnOptions options;
  options.program = KELVANTO_PARAKEET_CLI;
  // Four threads and no GPU match the companion's own settings on a machine with at least four
  // hardware threads.
  options.args = {"-m", f.model.string(), "-f", f.audio.string(), "-t", "4", "-ng", "-np"};
  return options;
}

void BM_CompanionRun(benchmark::State& state) {
  const auto options = companion();
  // Building the request also builds the fixture, which keeps the model copy out of the timed
  // loop.
  const auto request = companion_request();
  for (auto _ : state) {
    if (!run(options, request)) state.SkipWithError("the companion failed");
  }
}

void BM_ParakeetCli(benchmark::State& state) {
  const auto options = parakeet_cli();
  for (auto _ : state) {
    if (!run(options, "")) state.SkipWithError("parakeet-cli failed");
  }
}

struct Cost {
  double wall_s = 0;
  double cpu_s = 0;
};

// User plus system time of children that have ended and been waited for. A difference of two
// readings covers one run only because run() waits for its child and no other child ends in
// between.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::optional<Cost> measured_run(const kelvanto::platform::SpawnOptions& options, const std::string& input) {
  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!run(options, input)) return std::nullopt;
  // Braced initializers are evaluated left to right, so the wall clock is read before the CPU
  // figures.
  return Cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              children_cpu_seconds() - cpu_before};
}

// Sorts its own copy, so the caller's order stays. Ten values give the mean of the fifth and
// sixth; the list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration is one round: the companion and parakeet-cli one after the other, the order
// swapped every round. The counters are medians over the rounds, with the lowest and highest wall
// ratio of a round.
void BM_CompanionRunThenParakeetCli(benchmark::State& state) {
  const auto ours_options = companion();
  const auto request = companion_request();
  const auto cli_options = parakeet_cli();
  std::vector<double> ours_wall, ours_cpu, cli_wall, cli_cpu, wall_ratio, cpu_ratio;
  bool ours_first = true;
  for (auto _ : state) {
    std::optional<Cost> ours, cli;
    if (ours_first) {
      ours = measured_run(ours_options, request);
      cli = measured_run(cli_options, "");
    } else {
      cli = measured_run(cli_options, "");
      ours = measured_run(ours_options, request);
    }
    ours_first = !ours_first;
    // One failed half ends the benchmark before the counters, so a ratio always comes from two
    // finished runs.
    if (!ours || !cli) {
      state.SkipWithError(!ours ? "the companion failed" : "parakeet-cli failed");
      return;
    }
    ours_wall.push_back(ours->wall_s);
    ours_cpu.push_back(ours->cpu_s);
    cli_wall.push_back(cli->wall_s);
    cli_cpu.push_back(cli->cpu_s);
    // Divided within the round, so load that slowed both runs largely cancels out; above 1 means
    // the companion took longer.
    wall_ratio.push_back(ours->wall_s / cli->wall_s);
    cpu_ratio.push_back(ours->cpu_s / cli->cpu_s);
  }
  state.counters["ours_wall_s"] = median(ours_wall);
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["cli_wall_s"] = median(cli_wall);
  state.counters["cli_cpu_s"] = median(cli_cpu);
  state.counters["wall_ratio"] = median(wall_ratio);
  state.counters["wall_ratio_min"] = *std::min_element(wall_ratio.begin(), wall_ratio.end());
  state.counters["wall_ratio_max"] = *std::max_element(wall_ratio.begin(), wall_ratio.end());
  state.counters["cpu_ratio"] = median(cpu_ratio);
}

// Real time is needed because the work happens in child processes, which the benchmark's own CPU
// time leaves out.
BENCHMARK(BM_CompanionRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ParakeetCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Ten rounds give each order five turns.
BENCHMARK(BM_CompanionRunThenParakeetCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
