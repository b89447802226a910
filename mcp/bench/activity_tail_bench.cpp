// The activity view's read of a 100,000-record export (no continuity row, so the export's tail is
// read backwards under its lock), against `tail -n 200` of the same file in the same run.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "../tests/test_support.hpp"
#include "kelvanto/mcp_audit/activity_reader.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"

namespace kelvanto::mcp::testing {
namespace {

constexpr int kRecords = 100'000;

// One vault shared by both benchmarks: the state database without a continuity row, and the export.
const TempDir& vault_with_export() {
  static const auto vault = [] {
    auto dir = std::make_unique<TempDir>();
    (void)open_audit_state(dir->path());
    std::ofstream out(audit_export_path(dir->path()), std::ios::binary);
    for (int i = 0; i < kRecords; ++i) {
      out << R"({"schema_version":2,"at":"2025-03-04T10:11:12.)" << (100 + i % 900)
          << R"(Z","kind":"tool_call","client_name":"local client","tool":"search_meetings","request_summary":"q=budget )"
          << i << R"(","ok":true,"result_count":25})" << '\n';
    }
    return dir;
  }();
  return *vault;
}

void BM_ReadAgentActivity100k(benchmark::State& state) {
  const TempDir& vault = vault_with_export();
  for (auto _ : state) {
    auto entries = read_agent_activity(vault.path());
    if (entries.size() != kActivityReadLimit) state.SkipWithError("expected 200 records");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ReadAgentActivity100k)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TailN200(benchmark::State& state) {
  const TempDir& vault = vault_with_export();
  platform::SpawnOptions options;
  options.program = "/usr/bin/tail";
  options.args = {"-n", "200", audit_export_path(vault.path()).string()};
  options.stdin_mode = platform::Stdio::null;
  for (auto _ : state) {
    auto child = platform::Subprocess::spawn(options);
    if (!child) {
      state.SkipWithError("tail did not start");
      break;
    }
    auto out = platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), std::nullopt);
    (void)child->wait();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TailN200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelvanto::mcp::testing
