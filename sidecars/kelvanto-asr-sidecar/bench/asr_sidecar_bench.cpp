// One whole companion run (start, load, transcribe, write the result) on a 30 s recording against
// whisper.cpp's parakeet-cli from the same build: same model file, same recording, four threads.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto_test_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  kelvanto::base::TempDir dir;
  fs::path model_dir = dir / "asr" / "models";
  fs::path bundle = dir / "asr" / "parakeet-tdt-0.6b-v2-coreml";
  fs::path model = bundle / "ggml-parakeet-tdt-0.6b-v2.bin";
  fs::path audio = dir / "meeting.wav";

  Fixture() {
    fs::create_directories(model_dir);
    fs::create_directories(bundle);
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"})
      std::ofstream(bundle / name) << "";
    fs::copy_file(KELVANTO_TEST_PARAKEET_MODEL, model);
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(audio.c_str(), SFM_WRITE, &info);
    std::vector<short> samples(30 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      samples[i] = static_cast<short>(9000.0 * std::sin(2.0 * M_PI * (200.0 + 30.0 * t) * t));
    }
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

bool run(kelvanto::platform::SpawnOptions options, const std::string& input) {
  auto child = kelvanto::platform::Subprocess::spawn(options);
  if (!child) return false;
  (void)kelvanto::platform::write_all(child->stdin_pipe().get(), input, std::nullopt);
  child->stdin_pipe().reset();
  (void)kelvanto::platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), std::nullopt);
  const auto status = child->wait();
  return status && status->success();
}

void BM_CompanionRun(benchmark::State& state) {
  auto& f = fixture();
  kelvanto::platform::SpawnOptions options;
  options.program = KELVANTO_ASR_SIDECAR_BINARY;
  const std::string request = R"({"model_dir":")" + f.model_dir.string() + R"(","out_path":")" +
                              (f.dir / "out.json").string() + R"(","audio_path":")" + f.audio.string() + "\"}";
  for (auto _ : state) {
    if (!run(options, request)) state.SkipWithError("the companion failed");
  }
}

void BM_ParakeetCli(benchmark::State& state) {
  auto& f = fixture();
  kelvanto::platform::SpawnOptions options;
  options.program = KELVANTO_PARAKEET_CLI;
  options.args = {"-m", f.model.string(), "-f", f.audio.string(), "-t", "4", "-ng", "-np"};
  for (auto _ : state) {
    if (!run(options, "")) state.SkipWithError("parakeet-cli failed");
  }
}

BENCHMARK(BM_CompanionRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ParakeetCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
