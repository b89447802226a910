// `list_notes` through the real program's loopback bridge on a generated vault of 1,000, 5,000 and
// 20,000 notes, against `sqlite3 -json` reading the same rows from the same index in the same run
// (a process start, the query and the JSON text of every row). Reports p50 and p99 of both and
// the load average; the calls of the two alternate so both see the same load.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../../vault/bench/scan_bench_vault.hpp"
#include "../tests/program_harness.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program on a bench vault whose index was built beforehand, so its start-up rescan is warm.
struct ListedVault {
  testing::TempDir data;
  fs::path index;
  std::unique_ptr<testing::Program> program;

  explicit ListedVault(const vault::bench::BenchVault& notes) {
    const fs::path folder = data.path() / "ing.kelvanto.app";
    auto opened = vault::Vault::open(notes.root(), folder);
    if (!opened) throw std::runtime_error(opened.error().message());
    if (auto scanned = vault::scan_and_index(**opened); !scanned)
      throw std::runtime_error(scanned.error().message());
    index = (*opened)->index_path();
    testing::ProgramEnvironment environment{{{"XDG_DATA_HOME", data.path().string()},
                                             {"KELVANTO_VAULT", notes.root().string()},
                                             {"KELVANTO_LOG", "warn"}},
                                            std::nullopt};
    program = std::make_unique<testing::Program>(environment);
    if (!program->wait_for_bridge(std::chrono::minutes(2))) throw std::runtime_error("no bridge line");
  }
  ~ListedVault() {
    program->invoke("quit_app");
    program->wait_for_exit();
  }
};

// Runs `sqlite3 -json` on the index and reads all it writes; the bytes read.
std::size_t sqlite3_json(const fs::path& index) {
  const std::string command =
      fmt::format("sqlite3 -json '{}' 'SELECT {} FROM notes ORDER BY started_at DESC, id DESC'",
                  index.string(), vault::kNoteRowColumns);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += got;
  return ::pclose(pipe) == 0 ? total : 0;
}

double percentile(std::vector<double> values, int share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(share) / 100)];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ListNotesBridgeVsSqlite3Json(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  ListedVault listed(vault::bench::BenchVault::shared(notes));
  auto& program = *listed.program;
  auto http = program.client();
  const httplib::Headers headers{{"Authorization", "Bearer " + program.token()}};
  // The first calls also meet the program's own start-up work.
  for (int warm = 0; warm < 3; ++warm) http.Post("/invoke/list_notes", headers, "{}", "application/json");

  std::vector<double> bridge;
  std::vector<double> peer;
  std::size_t reply_bytes = 0;
  std::size_t peer_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto response = http.Post("/invoke/list_notes", headers, "{}", "application/json");
    bridge.push_back(millis_since(start));
    if (!response || response->status != 200 || !response->body.starts_with("{\"ok\":[")) {
      state.SkipWithError("the bridge did not list the notes");
      break;
    }
    reply_bytes = response->body.size();
    start = Clock::now();
    peer_bytes = sqlite3_json(listed.index);
    peer.push_back(millis_since(start));
    if (peer_bytes == 0) {
      state.SkipWithError("sqlite3 -json failed");
      break;
    }
  }
  if (bridge.empty() || peer.empty()) return;
  double load[3] = {};
  ::getloadavg(load, 3);
  state.counters["p50_ms"] = percentile(bridge, 50);
  state.counters["p99_ms"] = percentile(bridge, 99);
  state.counters["sqlite3_p50_ms"] = percentile(peer, 50);
  state.counters["sqlite3_p99_ms"] = percentile(peer, 99);
  state.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
  state.counters["sqlite3_MB"] = static_cast<double>(peer_bytes) / 1e6;
  state.counters["load1"] = load[0];
}
BENCHMARK(BM_ListNotesBridgeVsSqlite3Json)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::app
