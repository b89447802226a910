// Per-request cost of the real server over pipes, and start-up to the first reply.

#include <benchmark/benchmark.h>

#include "../tests/server_process.hpp"
#include "../tests/test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

void run_requests(benchmark::State& state, const std::string& line) {
  TempDir temp;
  write_file(temp / "settings.json", R"({"agent_access":{"enabled":true,"mode":"read_write"}})");
  ServerProcess server(
      {"--vault", (temp / "vault").string(), "--settings-path", (temp / "settings.json").string()});
  for (auto _ : state) {
    std::string reply = server.request(line);
    benchmark::DoNotOptimize(reply);
  }
  server.finish();
}

void BM_Ping(benchmark::State& state) {
  run_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
void BM_ToolsList(benchmark::State& state) {
  run_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}

// A new process on a vault that was served before: open, rescan, audit verification, first reply.
void BM_StartupToFirstReply(benchmark::State& state) {
  TempDir temp;
  std::string vault = (temp / "vault").string();
  run_server({"--vault", vault}, "");
  for (auto _ : state) {
    ServerProcess server({"--vault", vault});
    std::string reply = server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    benchmark::DoNotOptimize(reply);
    state.PauseTiming();
    server.finish();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolsList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartupToFirstReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::mcp::testing

BENCHMARK_MAIN();
