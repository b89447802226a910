#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/scan.hpp"
#include "scan_bench_vault.hpp"

namespace kelvanto::vault::bench {
namespace {

// The first scan of a vault into an empty index: every note read, parsed and indexed.
void BM_ScanCold(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fixture.forget_index();
    std::shared_ptr<Vault> vault = fixture.open();
    state.ResumeTiming();
    auto written = scan_and_index(*vault);
    if (!written || *written != static_cast<std::size_t>(fixture.notes()))
      state.SkipWithError("cold scan went wrong");
  }
  state.counters["notes"] = fixture.notes();
}
BENCHMARK(BM_ScanCold)->Arg(1000)->Arg(5000)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ScanCold)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same scan with the notes parsed on the writer's thread, one batch after the other: the
// single-threaded scan the pool replaced.
void BM_ScanColdOneThread(benchmark::State& state) {
  set_scan_parse_threads(1);
  BM_ScanCold(state);
  set_scan_parse_threads(8);
}
BENCHMARK(BM_ScanColdOneThread)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The same scan with the full text written by the one writer, as every scan but a first one
// writes it: what the parallel full-text build buys.
void BM_ScanColdOneWriter(benchmark::State& state) {
  set_cold_full_text(ColdFullText::one_writer);
  BM_ScanCold(state);
  set_cold_full_text(ColdFullText::parallel);
}
BENCHMARK(BM_ScanColdOneWriter)->Arg(1000)->Arg(5000)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ScanColdOneWriter)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The peer of the cold scan: every byte of the vault's files read once, as `cat` of them to
// /dev/null would (one thread, page cache as the scan finds it).
void BM_ReadEveryFile(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  std::array<char, 1 << 16> buffer{};
  for (auto _ : state) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fixture.root())) {
      if (!entry.is_regular_file()) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        bytes += static_cast<std::uintmax_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryFile)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A rescan at start-up when nothing changed: one stat per note, no file read.
void BM_ScanWarm(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  std::shared_ptr<Vault> vault = fixture.open();
  if (!scan_and_index(*vault)) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto written = scan_and_index(*vault);
    if (!written || *written != 0) state.SkipWithError("warm scan rewrote notes");
  }
}
BENCHMARK(BM_ScanWarm)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a vault whose index is built (the full-text probe included), then the warm rescan: what
// a program does at start before it answers.
void BM_OpenAndWarmScan(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  if (!scan_and_index(*fixture.open())) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    std::shared_ptr<Vault> vault = fixture.open();
    auto written = scan_and_index(*vault);
    if (!written || *written != 0) state.SkipWithError("warm scan rewrote notes");
  }
}
BENCHMARK(BM_OpenAndWarmScan)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit of a warm start: one stat per note file of the vault, nothing else.
void BM_StatEveryNote(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  auto files = collect_markdown_files(fixture.root() / "meetings");
  if (!files) state.SkipWithError("walk failed");
  for (auto _ : state) benchmark::DoNotOptimize(stat_every_note(fixture.root()));
}
BENCHMARK(BM_StatEveryNote)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit of a warm start: one stat per note file and opening the index database.
void BM_StatEveryNoteAndOpenIndex(benchmark::State& state) {
  BenchVault& fixture = BenchVault::shared(static_cast<int>(state.range(0)));
  const fs::path index = fixture.open()->index_path();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stat_every_note(fixture.root()));
    auto opened = VaultIndex::open(index);
    if (!opened) state.SkipWithError("the index did not open");
  }
}
BENCHMARK(BM_StatEveryNoteAndOpenIndex)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
