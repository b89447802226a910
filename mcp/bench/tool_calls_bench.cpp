// Read tools through the real server on the generated 5,000-note vault, with p50 and p99 per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "../../vault/bench/scan_bench_vault.hpp"
#include "../tests/tool_router_test_support.hpp"
#include "kelvanto/vault/scan.hpp"
#include "ripgrep.hpp"

namespace kelvanto::mcp::testing {
namespace {

// A two-hour meeting: 2,400 segments of two speakers.
std::string long_transcript() {
  Json document{
      {"model", "base.en"},       {"source_path", "audio.flac"}, {"source_sample_rate_hz", 16000},
      {"source_channels", 2},     {"duration_ms", 7'200'000},    {"created_at", "2025-01-01T00:00:00Z"},
      {"segments", Json::array()}};
  for (int i = 0; i < 2400; ++i) {
    document["segments"].push_back({{"id", "seg-" + std::to_string(i)},
                                    {"start_ms", i * 3000},
                                    {"end_ms", i * 3000 + 2900},
                                    {"text", "We went over the budget figures for the quarter once more."},
                                    {"speaker", i % 2 ? "SPEAKER_01" : "SPEAKER_00"},
                                    {"speaker_name", i % 2 ? "Bob" : "Ann"},
                                    {"confidence", 0.9}});
  }
  return document.dump();
}

// The vault indexed once in-process; the server then only rescans it warm.
class BenchServer {
 public:
  static BenchServer& shared() {
    static BenchServer server;
    return server;
  }
  ToolServer& server() { return *server_; }

 private:
  BenchServer() {
    auto& vault = vault::bench::BenchVault::shared();
    write_file(vault.root() / "meetings" / "0000" / "note-0" / "transcript.json", long_transcript());
    auto opened = vault.open();
    if (auto scanned = vault::scan_and_index(*opened); !scanned)
      throw std::runtime_error(scanned.error().message());
    opened.reset();
    home_ = std::make_unique<TempDir>();
    server_ =
        std::make_unique<ToolServer>(home_->path(), vault.root(), Access{},
                                     std::vector<std::string>{"--data-dir", vault.index_root().string()});
  }

  std::unique_ptr<TempDir> home_;
  std::unique_ptr<ToolServer> server_;
};

void run_tool(benchmark::State& state, const std::string& name, const Json& arguments) {
  ToolServer& server = BenchServer::shared().server();
  std::vector<double> millis;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ToolReply reply = server.call(name, arguments);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.is_error) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(millis.begin(), millis.end());
  auto percentile = [&](double p) { return millis[static_cast<std::size_t>(p * (millis.size() - 1))]; };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
}

void BM_SearchMeetingsQuery(benchmark::State& state) {
  run_tool(state, "search_meetings", {{"query", "budget"}});
}
void BM_SearchMeetingsFiltered(benchmark::State& state) {
  run_tool(state, "search_meetings",
           {{"from", "2025-03-01"}, {"to", "2025-05-01"}, {"people", {"ann"}}, {"limit", 100}});
}
void BM_GetMeeting(benchmark::State& state) {
  run_tool(state, "get_meeting", {{"id", "kelvanto:meeting/01JNMQ5X2V8K4N6P7Q8R000017"}});
}
void BM_GetMeetingWithTranscript(benchmark::State& state) {
  run_tool(state, "get_meeting", {{"id", "01JNMQ5X2V8K4N6P7Q8R000000"}, {"include_transcript", true}});
}
void BM_TranscriptSegments(benchmark::State& state) {
  run_tool(state, "get_transcript_segments", {{"meeting_id", "01JNMQ5X2V8K4N6P7Q8R000000"}});
}
void BM_TranscriptSegmentsWindowAndSpeaker(benchmark::State& state) {
  run_tool(state, "get_transcript_segments",
           {{"meeting_id", "01JNMQ5X2V8K4N6P7Q8R000000"},
            {"speaker", "bob"},
            {"start", 600000},
            {"end", 1200000}});
}

// How a server before the one timed ended: as a client that is done leaves it (standard input
// closed, the server's rescan finished and the index closed healthy, as a user's next start finds
// it), or killed after a crash took the marker of that clean close with it.
enum class PreviousEnd { clean, crash };

// Starts a server on `vault` per iteration, timed until its first reply; its end is not timed.
void time_server_starts(benchmark::State& state, vault::bench::BenchVault& vault, const TempDir& home,
                        PreviousEnd previous = PreviousEnd::clean) {
  const std::string clean_marker = vault.open()->index_path().string() + ".clean";
  std::vector<double> millis;
  for (auto _ : state) {
    if (previous == PreviousEnd::crash) {
      state.PauseTiming();
      std::filesystem::remove(clean_marker);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    auto server =
        std::make_unique<ToolServer>(home.path(), vault.root(), Access{},
                                     std::vector<std::string>{"--data-dir", vault.index_root().string()});
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    if (previous == PreviousEnd::clean) server->finish();
    server.reset();
    state.ResumeTiming();
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}

// A new server process on the warm 5,000-note index: open, warm rescan, audit check, first reply.
void BM_StartupToFirstReplyWarm5000(benchmark::State& state) {
  BenchServer::shared();  // the index is built and warm before timing starts
  auto& vault = vault::bench::BenchVault::shared();
  TempDir home;
  time_server_starts(state, vault, home);
}

// The same at 1,000, 5,000 and 20,000 notes, from process start to the answer of the first
// request: the rescan runs beside the serve loop, so the growth shows what start-up still does per note.
// The second argument 1: the open after a crash, which counts the full-text rows first.
void BM_ServerStartToFirstReplyWarm(benchmark::State& state) {
  auto& vault = vault::bench::BenchVault::shared(static_cast<int>(state.range(0)));
  if (auto scanned = vault::scan_and_index(*vault.open()); !scanned) state.SkipWithError("first scan failed");
  TempDir home;
  time_server_starts(state, vault, home, state.range(1) ? PreviousEnd::crash : PreviousEnd::clean);
}
BENCHMARK(BM_ServerStartToFirstReplyWarm)
    ->ArgsProduct({{1000, 5000, 20000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// What an agent tool's user waits for: a server started on a warm index (the one before it ended
// as a client leaves it) until its first `search_meetings` answers, the rescan beside it; against
// `rg -il` of the same word over the same files, the two alternated in each iteration: forty pairs,
// since on a shared machine a single start varies by more than the difference.
void BM_ServerStartToFirstSearchWarm(benchmark::State& state) {
  auto& vault = vault::bench::BenchVault::shared(static_cast<int>(state.range(0)));
  if (auto scanned = vault::scan_and_index(*vault.open()); !scanned) state.SkipWithError("first scan failed");
  TempDir home;
  const std::vector<std::string> data{"--data-dir", vault.index_root().string()};
  std::vector<double> ours;
  std::vector<double> rg;
  auto elapsed = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  auto time_ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto server = std::make_unique<ToolServer>(home.path(), vault.root(), Access{}, data);
    ToolReply reply = server->call("search_meetings", {{"query", "budget"}});
    ours.push_back(elapsed(start));
    if (reply.is_error) state.SkipWithError(reply.text.c_str());
    server->finish();
  };
  auto time_rg = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (!ripgrep_files_with_matches("budget", vault.root().string())) state.SkipWithError("rg failed");
    rg.push_back(elapsed(start));
  };
  for (auto _ : state) {
    if (ours.size() % 2 == 0) {
      time_ours();
      time_rg();
    } else {
      time_rg();
      time_ours();
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(rg.begin(), rg.end());
  state.counters["p50_ms"] = ours[ours.size() / 2];
  state.counters["max_ms"] = ours.back();
  state.counters["rg_p50_ms"] = rg[rg.size() / 2];
  state.counters["ratio"] = ours[ours.size() / 2] / rg[rg.size() / 2];
}
BENCHMARK(BM_ServerStartToFirstSearchWarm)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

// Its limit in the same run: the walk with one stat per note file, and the index opened.
void BM_StatEveryNoteAndOpenIndexForServer(benchmark::State& state) {
  auto& vault = vault::bench::BenchVault::shared(static_cast<int>(state.range(0)));
  const std::filesystem::path index = vault.open()->index_path();
  for (auto _ : state) {
    if (!vault::bench::stat_every_note_and_open_index(vault.root(), index))
      state.SkipWithError("the walk or the index failed");
  }
}
BENCHMARK(BM_StatEveryNoteAndOpenIndexForServer)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SearchMeetingsQuery)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SearchMeetingsFiltered)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_GetMeeting)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_GetMeetingWithTranscript)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_TranscriptSegments)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_TranscriptSegmentsWindowAndSpeaker)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_StartupToFirstReplyWarm5000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kelvanto::mcp::testing
