#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::vault::bench {
namespace {

// `count` words that every note holds, in turn: each term then matches every note, many times.
std::string common_words(std::size_t count) {
  const char* const words[] = {"ann", "bob", "meeting"};
  std::string query;
  for (std::size_t i = 0; i < count; ++i) query += std::string(words[i % std::size(words)]) + " ";
  return query;
}

// A search of 16, 32 or 64 words from the vault's own text on 1,000, 5,000 and 20,000 notes.
void BM_SearchTerms(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const auto terms = static_cast<std::size_t>(state.range(1));
  static std::map<int, std::shared_ptr<Vault>> vaults;
  std::shared_ptr<Vault>& vault = vaults[notes];
  if (!vault) {
    vault = BenchVault::shared(notes).open();
    (void)scan_and_index(*vault);
  }
  const std::string query = common_words(terms);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = VaultIndex::search(*vault, query, 100);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!rows || rows->empty()) state.SkipWithError("search found nothing");
    benchmark::DoNotOptimize(rows);
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(BM_SearchTerms)
    ->ArgsProduct({{1000, 5000, 20000}, {1, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
