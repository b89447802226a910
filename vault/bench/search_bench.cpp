/*
 * Times full-text queries against the shared 5,000-note vault, with one benchmark run for each
 * entry of the query table. The vault is opened and scanned once, ahead of the first timed loop.
 * Iterations are also clocked by hand and kept, because percentiles need the single times and not
 * just the library's mean.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::vault::bench {
namespace {

const char* const kQueries[] = {"budget", "b", "\"weekly sync\" budget", "M\u00fcller"};

// One query as the note list's search box runs it (limit 50), with its p50 and p99.
void BM_Search(benchmark::State& state) {
  static std::shared_ptr<Vault> vault = [] {
    std::shared_ptr<Vault> opened = BenchVault::shared().open();
    (void)scan_and_index(*opened);
    return opened;
  }();
  const char* query = kQueries[state.range(0)];
  state.SetLabel(query);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = VaultIndex::search(*vault, query, 50);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!rows || rows->empty()) state.SkipWithError("search found nothing");
    benchmark::DoNotOptimize(rows);
  }
  std::sort(millis.begin(), millis.end());
  // Rounds down to an index into the sorted times: of 200, p50 reads index 99 (0.50 * 199 = 99.5)
  // and p99 index 197, the third slowest.
  auto percentile = [&](double p) { return millis[static_cast<std::size_t>(p * (millis.size() - 1))]; };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
}
BENCHMARK(BM_Search)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
