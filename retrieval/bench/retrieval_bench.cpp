#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/retrieval/chat_prompt.hpp"
#include "kelvanto/retrieval/tools.hpp"
#include "kelvanto/vault/scan.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::retrieval::bench {
namespace {

std::shared_ptr<vault::Vault> indexed_vault() {
  static std::shared_ptr<vault::Vault> vault = [] {
    std::shared_ptr<vault::Vault> opened = vault::bench::BenchVault::shared().open();
    (void)vault::scan_and_index(*opened);
    return opened;
  }();
  return vault;
}

// Runs one tool call per iteration and reports the p50 and p99 of its wall time.
void run_tool(benchmark::State& state, const ToolCall& call) {
  ToolContext context{indexed_vault(), {}, kExcerptBudgetPerTurn};
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run_chat_tool(context, call);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result.entities.empty()) state.SkipWithError(result.content.c_str());
    benchmark::DoNotOptimize(result);
  }
  std::sort(millis.begin(), millis.end());
  auto percentile = [&](double p) { return millis[static_cast<std::size_t>(p * (millis.size() - 1))]; };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
}

// "budget" is in every tenth note: 25 hits, each with its index row and note file.
void BM_SearchNotesTool(benchmark::State& state) {
  run_tool(state, {"search_notes", {{"query", "budget"}}});
}
BENCHMARK(BM_SearchNotesTool)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The notes start an hour apart from 2025-01-01: three days hold 72, of which the 25 newest are read.
void BM_MeetingsInRange(benchmark::State& state) {
  run_tool(state, {"meetings_in_range", {{"from", "2025-03-01"}, {"to", "2025-03-03"}}});
}
BENCHMARK(BM_MeetingsInRange)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// A conversation right at the 12,000-token budget (36,000 characters): one fit check, no fold.
void BM_FitChatContext(benchmark::State& state) {
  ChatState chat;
  const std::size_t fixed =
      base::unicode::scalar_count(kAssistantInstructions) + base::unicode::scalar_count(kToolCatalog) + 20;
  const std::string line(500, 'w');
  while ((chat.history.size() + 1) * (line.size() + 7) + fixed < chat.context_budget * chat.chars_per_token) {
    chat.history.push_back({line, chat.history.size() % 2 ? ChatRole::assistant : ChatRole::user});
  }
  const ChatGenerator never{[](std::string_view, std::string_view, std::uint64_t) {
    return std::expected<std::string, std::string>(std::unexpected(std::string("no fold expected")));
  }};
  for (auto _ : state) {
    auto fitted = fit_chat_context(chat, never, kToolCatalog, "Today's date is 2026-03-09 (UTC).");
    if (!fitted) state.SkipWithError("folded");
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["messages"] = static_cast<double>(chat.history.size());
}
BENCHMARK(BM_FitChatContext)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvanto::retrieval::bench

BENCHMARK_MAIN();
