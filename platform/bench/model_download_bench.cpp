// `download_model_file` of a 1 GiB file from a loopback HTTPS server, against `curl -o` of the same
// file from the same server in the same run. Each side runs as a child process so its CPU time and
// peak memory are its own. Four rounds with the order alternated (and the served file read once
// before the first), so neither side always meets the page cache or the machine's load first; the
// counters are medians over the rounds, with the lowest and highest wall ratio of a round.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Brings the file into the page cache.
void read_through(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_DownloadGibibyteVsCurl(benchmark::State& state) {
  constexpr int kRounds = 4;
  testing::HttpsModelServer server;
  const std::string digest = write_gibibyte(server.serve_dir() / "big.bin");
  base::TempDir dir;
  const std::string url = server.url("/files/big.bin");
  ::setenv("KELVANTO_TEST_CA_FILE", server.ca_file().c_str(), 1);
  auto run_ours = [&] {
    std::filesystem::remove_all(dir / "ours");
    return in_child([&] {
      std::atomic<bool> cancel{false};
      return download_model_file(dir / "ours", {"big", "big.bin", url, digest}, cancel, nullptr, {})
          .has_value();
    });
  };
  auto run_curl = [&] {
    return program({"curl", "-sS", "--fail", "--cacert", server.ca_file().string(), "-o",
                    (dir / "curl.bin").string(), url});
  };
  for (auto _ : state) {
    read_through(server.serve_dir() / "big.bin");
    std::vector<ChildCost> ours;
    std::vector<ChildCost> cli;
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        ours.push_back(run_ours());
        cli.push_back(run_curl());
      } else {
        cli.push_back(run_curl());
        ours.push_back(run_ours());
      }
      if (!ours.back().ok || !cli.back().ok) {
        state.SkipWithError("a download failed");
        return;
      }
    }
    auto of = [](const std::vector<ChildCost>& costs, double ChildCost::*field) {
      std::vector<double> values;
      for (const auto& cost : costs) values.push_back(cost.*field);
      return median(values);
    };
    std::vector<double> wall_ratios;
    for (int round = 0; round < kRounds; ++round)
      wall_ratios.push_back(ours[round].wall_s / cli[round].wall_s);
    state.SetIterationTime(of(ours, &ChildCost::wall_s));
    state.counters["ours_cpu_s"] = of(ours, &ChildCost::cpu_s);
    state.counters["ours_peak_mib"] = of(ours, &ChildCost::peak_mib);
    state.counters["curl_wall_s"] = of(cli, &ChildCost::wall_s);
    state.counters["curl_cpu_s"] = of(cli, &ChildCost::cpu_s);
    state.counters["curl_peak_mib"] = of(cli, &ChildCost::peak_mib);
    state.counters["wall_ratio"] = of(ours, &ChildCost::wall_s) / of(cli, &ChildCost::wall_s);
    state.counters["wall_ratio_min"] = *std::min_element(wall_ratios.begin(), wall_ratios.end());
    state.counters["wall_ratio_max"] = *std::max_element(wall_ratios.begin(), wall_ratios.end());
    state.counters["cpu_ratio"] = of(ours, &ChildCost::cpu_s) / of(cli, &ChildCost::cpu_s);
  }
}
BENCHMARK(BM_DownloadGibibyteVsCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace kelvanto::platform::bench
BENCHMARK_MAIN();
