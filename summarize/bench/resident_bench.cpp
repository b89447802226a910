// A generate exchange with the resident fake companion, against a bare line round trip through
// the same kind of pipes and process. The two alternate, one of each per iteration, so the ratio
// compares calls made under the same load rather than two stretches seconds apart; it is taken
// of the medians, as a few calls that wait for a core swing the means.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/line_reader.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto_test_paths.hpp"

namespace {

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

// The script is read when the fake starts, so each fake keeps its own.
void use_script(const base::TempDir& dir, const std::string& script) {
  std::ofstream(dir.path() / "script") << script;
  ::setenv("KELVANTO_FAKE_COMPANION_SCRIPT", (dir.path() / "script").c_str(), 1);
  ::unsetenv("KELVANTO_FAKE_COMPANION_RECORD");
}

void BM_ResidentRoundTrip(benchmark::State& state) {
  base::TempDir resident_dir;
  use_script(resident_dir, "serve {\"text\":\"Budget review\"}\n");
  auto sidecar = summarize::spawn_resident_summariser(KELVANTO_FAKE_COMPANION, {});
  if (!sidecar) {
    state.SkipWithError(sidecar.error().c_str());
    return;
  }

  base::TempDir echo_dir;
  use_script(echo_dir, "echo\n");
  platform::SpawnOptions options;
  options.program = KELVANTO_FAKE_COMPANION;
  options.args = {"--serve"};
  auto echo = platform::Subprocess::spawn(options);
  if (!echo) {
    state.SkipWithError("the echoing fake did not start");
    return;
  }
  platform::LineReader reader(echo->stdout_pipe().get());
  const std::string line =
      R"({"kind":"generate","model_path":"/m.gguf","system":"s","user":"u","max_new_tokens":64})"
      "\n";

  std::vector<double> exchanges;
  std::vector<double> bare_lines;
  const auto micros = [](Clock::duration took) {
    return std::chrono::duration<double, std::micro>(took).count();
  };
  auto exchange = [&] {
    const auto start = Clock::now();
    auto text = summarize::resident_generate(*sidecar, "/m.gguf", "s", "u", 64);
    const auto took = Clock::now() - start;
    exchanges.push_back(micros(took));
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
    return took;
  };
  auto bare_line = [&] {
    const auto start = Clock::now();
    (void)platform::write_all(echo->stdin_pipe().get(), line, std::nullopt);
    benchmark::DoNotOptimize(reader.read_line());
    bare_lines.push_back(micros(Clock::now() - start));
  };
  bool exchange_first = true;
  for (auto _ : state) {
    Clock::duration took{};
    if (exchange_first) {
      took = exchange();
      bare_line();
    } else {
      bare_line();
      took = exchange();
    }
    exchange_first = !exchange_first;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  const auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double exchange_p50 = median(exchanges);
  const double bare_p50 = median(bare_lines);
  state.counters["p50_us"] = exchange_p50;
  state.counters["bare_pipe_p50_us"] = bare_p50;
  state.counters["ratio_to_bare_pipe"] = exchange_p50 / bare_p50;
}
BENCHMARK(BM_ResidentRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
