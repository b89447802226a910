// `download_model_file` of a 1 GiB file from a loopback HTTPS server, against `curl -o` of the same
// file from the same server in the same run. Each side runs as a child process so its CPU time and
// peak memory are its own.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "../tests/https_model_server.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/platform/model_download.hpp"

namespace kelvanto::platform::bench {
namespace {

constexpr std::uint64_t kBytes = 1ull << 30;

struct ChildCost {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
};

ChildCost measured(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  ChildCost cost;
  cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.cpu_s =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return cost;
}

ChildCost in_child(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return measured(pid, start);
}

ChildCost program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  return measured(pid, start);
}

// 1 GiB of varied bytes, and its digest.
std::string write_gibibyte(const std::filesystem::path& path) {
  std::string block(1 << 20, '\0');
  base::Sha256 hash;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < kBytes / block.size(); ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) block[j] = static_cast<char>(i * 131 + j);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    hash.update(block);
  }
  return hash.finish_hex();
}

void BM_DownloadGibibyteVsCurl(benchmark::State& state) {
  testing::HttpsModelServer server;
  const std::string digest = write_gibibyte(server.serve_dir() / "big.bin");
  base::TempDir dir;
  const std::string url = server.url("/files/big.bin");
  ::setenv("KELVANTO_TEST_CA_FILE", server.ca_file().c_str(), 1);
  for (auto _ : state) {
    const auto ours = in_child([&] {
      std::atomic<bool> cancel{false};
      return download_model_file(dir / "ours", {"big", "big.bin", url, digest}, cancel, nullptr, {})
          .has_value();
    });
    const auto cli = program({"curl", "-sS", "--fail", "--cacert", server.ca_file().string(), "-o",
                              (dir / "curl.bin").string(), url});
    if (!ours.ok || !cli.ok) {
      state.SkipWithError("a download failed");
      return;
    }
    state.SetIterationTime(ours.wall_s);
    state.counters["ours_cpu_s"] = ours.cpu_s;
    state.counters["ours_peak_mib"] = ours.peak_mib;
    state.counters["curl_wall_s"] = cli.wall_s;
    state.counters["curl_cpu_s"] = cli.cpu_s;
    state.counters["curl_peak_mib"] = cli.peak_mib;
    state.counters["wall_ratio"] = ours.wall_s / cli.wall_s;
    state.counters["cpu_ratio"] = ours.cpu_s / cli.cpu_s;
  }
}
BENCHMARK(BM_DownloadGibibyteVsCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace kelvanto::platform::bench
BENCHMARK_MAIN();
