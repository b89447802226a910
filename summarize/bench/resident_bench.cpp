// A generate exchange with the resident fake companion, against a bare line round trip through
// the same kind of pipes and process.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/line_reader.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto_test_paths.hpp"

namespace {

using namespace kelvanto;

void use_script(const base::TempDir& dir, const std::string& script) {
  std::ofstream(dir.path() / "script") << script;
  ::setenv("KELVANTO_FAKE_COMPANION_SCRIPT", (dir.path() / "script").c_str(), 1);
  ::unsetenv("KELVANTO_FAKE_COMPANION_RECORD");
}

// Mean time of one line written to the echoing fake and read back.
double bare_round_trip_seconds(int rounds) {
  base::TempDir dir;
  use_script(dir, "echo\n");
  platform::SpawnOptions options;
  options.program = KELVANTO_FAKE_COMPANION;
  options.args = {"--serve"};
  auto child = platform::Subprocess::spawn(options);
  if (!child) std::abort();
  platform::LineReader reader(child->stdout_pipe().get());
  const std::string line = R"({"kind":"generate","model_path":"/m.gguf","system":"s","user":"u","max_new_tokens":64})"
                           "\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)platform::write_all(child->stdin_pipe().get(), line, std::nullopt);
    benchmark::DoNotOptimize(reader.read_line());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_ResidentRoundTrip(benchmark::State& state) {
  base::TempDir dir;
  use_script(dir, "serve {\"text\":\"Budget review\"}\n");
  auto sidecar = summarize::spawn_resident_summariser(KELVANTO_FAKE_COMPANION, {});
  if (!sidecar) {
    state.SkipWithError(sidecar.error().c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto text = summarize::resident_generate(*sidecar, "/m.gguf", "s", "u", 64);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  const double exchange =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  const double bare = bare_round_trip_seconds(2000);
  state.counters["bare_pipe_us"] = bare * 1e6;
  state.counters["ratio_to_bare_pipe"] = exchange / bare;
}
BENCHMARK(BM_ResidentRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
