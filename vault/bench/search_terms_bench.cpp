/*
 * Measures how search time grows with words and notes when the terms match the whole vault. Two
 * benchmarks share the opened vaults, the query words and the timing loop: one calls the vault's
 * own search, the other sends the match to SQLite directly. A vault is scanned when its size is
 * first asked for, before the timed loop starts.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/search.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::vault::bench {
namespace {

// `count` words that every note holds, in turn: each term then matches every note, many times.
std::string common_words(std::size_t count) {
  // The generator must keep putting these in its notes: Ann and Bob are the participants, and
  // titles begin with Meeting.
  const char* const words[] = {"ann", "bob", "meeting"};
  std::string query;
  // Wraps around the three words, so a count of 4 gives "ann bob meeting ann ".
  for (std::size_t i = 0; i < count; ++i) query += std::string(words[i % std::size(words)]) + " ";
  return query;
}

Vault& indexed_vault(int notes) {
  static std::map<int, std::shared_ptr<Vault>> vaults;
  std::shared_ptr<Vault>& vault = vaults[notes];
  if (!vault) {
    vault = BenchVault::shared(notes).open();
    (void)scan_and_index(*vault);
  }
  return *vault;
}

template <class Search>
void time_searches(benchmark::State& state, Search search) {
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!search()) state.SkipWithError("search found nothing");
    // Recorded after a failed search too, so the list is not empty when the median and the maximum
    // are read.
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}

// The note search of 1 to 64 words that every note holds, on 1,000, 5,000 and 20,000 notes.
void BM_SearchTerms(benchmark::State& state) {
  Vault& vault = indexed_vault(static_cast<int>(state.range(0)));
  const std::string query = common_words(static_cast<std::size_t>(state.range(1)));
  time_searches(state, [&] {
    auto rows = VaultIndex::search(vault, query, 100);
    return rows && !rows->empty();
  });
}
BENCHMARK(BM_SearchTerms)
    ->ArgsProduct({{1000, 5000, 20000}, {1, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The peer: the same match ordered by FTS5's own bm25, on the same index.
void BM_SearchTermsBm25(benchmark::State& state) {
  Vault& vault = indexed_vault(static_cast<int>(state.range(0)));
  // Built ahead of the timing, so the peer's time covers the lock, prepare, bind and steps.
  const std::string expression = fts_match_expression(common_words(static_cast<std::size_t>(state.range(1))));
  time_searches(state, [&] {
    LockedIndex index = vault.lock_index();
    // The limit of 100 equals the one given to the note search, which keeps the two comparable.
    auto statement = Statement::prepare(
        index->db(), "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY rank LIMIT 100");
    if (!statement || !statement->bind_text(1, std::string_view(expression))) return false;
    // The matching and sorting happen while stepping; an error reads as false and ends the loop.
    std::size_t rows = 0;
    while (statement->step().value_or(false)) ++rows;
    return rows > 0;
  });
}
BENCHMARK(BM_SearchTermsBm25)
    ->ArgsProduct({{1000, 5000, 20000}, {1, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
