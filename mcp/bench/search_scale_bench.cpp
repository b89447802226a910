// search_meetings through the real server's pipes on generated vaults of 1,000, 5,000 and 20,000
// notes, against `rg -il` over the same files, an audited call that does no search (the floor
// every tool call pays for its audit record), the index query alone and the disk's own flush (the
// audited call makes three), all in the same run. p50 and p99 per query kind.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "../../vault/bench/scan_bench_vault.hpp"
#include "../tests/tool_router_test_support.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"
#include "ripgrep.hpp"

namespace kelvanto::mcp::testing {
namespace {

struct QueryKind {
  const char* label;
  const char* query;  // as the agent sends it
  const char* rg;     // the same text for ripgrep, as a fixed string
};

// Every note has "Ann" in its transcript lines; one in ten the budget sentence; one title holds 777.
constexpr QueryKind kKinds[] = {
    {"common word", "ann", "ann"},    {"one note in ten", "budget", "budget"},
    {"rare word", "777", "777"},      {"phrase", "\"weekly sync\"", "weekly sync"},
    {"no match", "zzzzqx", "zzzzqx"},
};

// One server per vault size, on an index built in-process before.
ToolServer& server_for(int notes) {
  static std::map<int, std::pair<std::unique_ptr<TempDir>, std::unique_ptr<ToolServer>>> servers;
  auto& entry = servers[notes];
  if (!entry.second) {
    auto& vault = vault::bench::BenchVault::shared(notes);
    {
      auto opened = vault.open();
      if (auto scanned = vault::scan_and_index(*opened); !scanned)
        throw std::runtime_error(scanned.error().message());
    }
    entry.first = std::make_unique<TempDir>();
    entry.second =
        std::make_unique<ToolServer>(entry.first->path(), vault.root(), Access{},
                                     std::vector<std::string>{"--data-dir", vault.index_root().string()});
  }
  return *entry.second;
}

void report(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  auto percentile = [&](double p) { return millis[static_cast<std::size_t>(p * (millis.size() - 1))]; };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
}

template <typename Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, millis);
}

void BM_SearchMeetingsPipes(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const QueryKind& kind = kKinds[state.range(1)];
  state.SetLabel(kind.label);
  ToolServer& server = server_for(notes);
  timed(state, [&] {
    ToolReply reply = server.call("search_meetings", {{"query", kind.query}});
    if (reply.is_error) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply);
  });
}

// The index query alone, in this process on the same index: what the server's search costs
// before the pipes and the audit.
void BM_SearchIndexInProcess(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const QueryKind& kind = kKinds[state.range(1)];
  state.SetLabel(kind.label);
  server_for(notes);
  static std::map<int, std::shared_ptr<vault::Vault>> opened;
  std::shared_ptr<vault::Vault>& vault = opened[notes];
  if (!vault) vault = vault::bench::BenchVault::shared(notes).open();
  timed(state, [&] {
    auto rows = vault::VaultIndex::search(*vault, kind.query, 100);
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  });
}

// The same pipes, parse, policy read and audit record (with its three flushes) without a search.
void BM_AuditedCallFloor(benchmark::State& state) {
  ToolServer& server = server_for(static_cast<int>(state.range(0)));
  timed(state, [&] {
    ToolReply reply = server.call("get_kelvanto_capabilities", Json::object());
    if (reply.is_error) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply);
  });
}

// What one flush to stable storage costs on the vaults' disk: a record-sized append and fsync,
// and the fsync of an unchanged file (the check before each call).
void BM_DiskFlush(benchmark::State& state) {
  const bool append = state.range(0) == 0;
  state.SetLabel(append ? "append 200 bytes, fsync" : "fsync, nothing written");
  TempDir dir;
  const std::filesystem::path path = dir.path() / "flush-probe.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("flush probe could not be opened");
    return;
  }
  const std::string line = std::string(199, 'x') + "\n";
  timed(state, [&] {
    if (append && ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      state.SkipWithError("flush probe write failed");
    if (::fsync(fd) != 0) state.SkipWithError("fsync failed");
  });
  ::close(fd);
}

void BM_RipgrepFilesWithMatches(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const QueryKind& kind = kKinds[state.range(1)];
  state.SetLabel(kind.label);
  server_for(notes);  // the same vault, generated once
  const std::string root = vault::bench::BenchVault::shared(notes).root().string();
  timed(state, [&] {
    if (!ripgrep_files_with_matches(kind.rg, root)) state.SkipWithError("rg failed");
  });
}

void sizes_and_kinds(benchmark::internal::Benchmark* b) {
  for (int notes : {1000, 5000, 20000}) {
    for (int kind = 0; kind < static_cast<int>(std::size(kKinds)); ++kind) b->Args({notes, kind});
  }
}

BENCHMARK(BM_AuditedCallFloor)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_DiskFlush)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SearchMeetingsPipes)->Apply(sizes_and_kinds)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SearchIndexInProcess)->Apply(sizes_and_kinds)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_RipgrepFilesWithMatches)->Apply(sizes_and_kinds)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kelvanto::mcp::testing
