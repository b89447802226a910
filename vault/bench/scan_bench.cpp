#include <benchmark/benchmark.h>

#include "kelvanto/vault/scan.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::vault::bench {
namespace {

// The first scan of a vault into an empty index: every note read, parsed and indexed.
void BM_ScanCold(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared();
  for (auto _ : state) {
    state.PauseTiming();
    fixture.forget_index();
    std::shared_ptr<Vault> vault = fixture.open();
    state.ResumeTiming();
    auto written = scan_and_index(*vault);
    if (!written || *written != static_cast<std::size_t>(kNotes)) state.SkipWithError("cold scan went wrong");
  }
  state.counters["notes"] = kNotes;
}
BENCHMARK(BM_ScanCold)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// A rescan at start-up when nothing changed: one stat per note, no file read.
void BM_ScanWarm(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared();
  std::shared_ptr<Vault> vault = fixture.open();
  if (!scan_and_index(*vault)) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto written = scan_and_index(*vault);
    if (!written || *written != 0) state.SkipWithError("warm scan rewrote notes");
  }
}
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
