// Agglomerative clustering of a mixture with known labels, and scipy's complete linkage on the
// same data in the same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/diarize/clustering.hpp"
#include "kelvanto/diarize/turn_helpers.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::diarize {
namespace {

constexpr std::size_t kDim = 256;
constexpr std::size_t kSpeakers = 12;
constexpr float kThreshold = 0.5f;

struct Mixture {
  std::vector<Embedding> embeddings;
  Labels truth;
};

// Points scattered around random speaker directions: far apart between speakers, close within.
Mixture mixture(std::size_t n) {
  // The fixed seed makes every call with the same n return the same data, so separate benchmarks
  // work on equal input.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<Embedding> centres(kSpeakers, Embedding(kDim));
  for (auto& c : centres) {
    for (auto& x : c) x = normal(rng);
  }
  Mixture m;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = static_cast<std::uint32_t>(rng() % kSpeakers);
    Embedding e(kDim);
    // The noise has variance 0.35² ≈ 0.12 against 1 for the centres. Two points of one speaker
    // thus have a cosine similarity near 1 / 1.12 ≈ 0.89, a distance of about 0.11, while
    // different speakers lie near 1. The threshold of 0.5 falls between, which is what makes the
    // known labels recoverable.
    for (std::size_t l = 0; l < kDim; ++l) e[l] = centres[s][l] + 0.35f * normal(rng);
    m.embeddings.push_back(std::move(e));
    m.truth.push_back(s);
  }
  return m;
}

// Whether two labellings make the same partition.
bool same_partition(const Labels& a, const Labels& b) {
  // Both directions are needed. For a = {0, 0, 1} and b = {5, 5, 5}, ab accepts 0→5 and 1→5, but
  // ba holds 5→0 and rejects the third element. emplace leaves an existing entry alone, so the
  // first pairing seen is the one compared. Label numbers may differ freely; b must be at least as
  // long as a.
  std::map<std::uint32_t, std::uint32_t> ab;
  std::map<std::uint32_t, std::uint32_t> ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ab.emplace(a[i], b[i]).first->second != b[i]) return false;
    if (ba.emplace(b[i], a[i]).first->second != a[i]) return false;
  }
  return true;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process and never
  // falls, so a later benchmark's figure includes the peaks of earlier ones.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_AgglomerativeComplete(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Mixture m = mixture(n);
  const AgglomerativeClusterer clusterer(DistanceThreshold{kThreshold}, Linkage::Complete);
  // Declared outside the loop so that the comparison with the truth stays out of the measured
  // time.
  Labels labels;
  for (auto _ : state) {
    labels = agglomerative_cluster(clusterer, m.embeddings);
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["found_known_labels"] = same_partition(labels, m.truth) ? 1 : 0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AgglomerativeComplete)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// scipy's linkage(method="complete", metric="cosine") and fcluster(criterion="distance") on the
// same 5,000 embeddings, run by Debian's python3 from this benchmark.
struct Scipy {
  base::TempDir dir;
  std::string command;
  explicit Scipy(const Mixture& m) {
    // Raw floats in host byte order, kDim per row and without a header, which is why the dimension
    // goes on the command line. Both streams close when the constructor ends, so the files are
    // complete before run() can start the script.
    std::ofstream out(dir / "x.f32", std::ios::binary);
    for (const auto& e : m.embeddings)
      out.write(reinterpret_cast<const char*>(e.data()), kDim * sizeof(float));
    std::ofstream truth(dir / "truth.txt");
    for (auto t : m.truth) truth << t << '\n';
    command = std::string("/usr/bin/python3 ") + KELVANTO_SOURCE_DIR + "/diarize/bench/scipy_linkage.py " +
              (dir / "x.f32").string() + " " + std::to_string(kDim) + " " + std::to_string(kThreshold) + " " +
              (dir / "truth.txt").string() + " > " + (dir / "out.txt").string();
  }
  struct Run {
    bool ok = false;
    double seconds = 0, peak_mb = 0, match = 0, cpu_seconds = 0;
  };
  // Each call repeats the same command and overwrites out.txt. A non-zero exit status leaves ok
  // false.
  Run run() const {
    Run r;
    if (std::system(command.c_str()) != 0) return r;
    std::ifstream in(dir / "out.txt");
    in >> r.seconds >> r.peak_mb >> r.match >> r.cpu_seconds;
    // The four numbers are read in the order the script prints them; short or non-numeric output
    // puts the stream in a failed state and so clears ok.
    r.ok = static_cast<bool>(in);
    return r;
  }
};

void BM_ScipyCompleteLinkage(benchmark::State& state) {
  // Built before the loop, so generating and writing the data is not timed. The timed part covers
  // the whole child process, including the start of Python; the counters carry the numbers read
  // from its output.
  const Scipy scipy(mixture(5000));
  Scipy::Run r;
  for (auto _ : state) {
    r = scipy.run();
    if (!r.ok) {
      state.SkipWithError("scipy run failed");
      return;
    }
  }
  state.counters["scipy_seconds"] = r.seconds;
  state.counters["scipy_cpu_seconds"] = r.cpu_seconds;
  state.counters["scipy_peak_rss_mb"] = r.peak_mb;
  state.counters["found_known_labels"] = r.match;
}
BENCHMARK(BM_ScipyCompleteLinkage)->Unit(benchmark::kMillisecond)->Iterations(1);

// CPU time of the calling thread only: time spent waiting, or used by other threads and child
// processes, does not count. For example, 2 s and 500,000,000 ns give 2.5.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Ours and scipy one after the other on the same 5,000 embeddings, five rounds, so each pair
// meets the same load; the CPU-time ratio of every round is kept.
void BM_CompleteLinkageOursThenScipy(benchmark::State& state) {
  const Mixture m = mixture(5000);
  const Scipy scipy(m);
  const AgglomerativeClusterer clusterer(DistanceThreshold{kThreshold}, Linkage::Complete);
  // The starting values for best and worst are extremes that the first round replaces. A ratio
  // below 1 means ours used less CPU time than scipy.
  double best = 1e9, worst = 0, ours_sum = 0, scipy_sum = 0;
  bool found = true;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const Labels labels = agglomerative_cluster(clusterer, m.embeddings);
    const double ours = thread_cpu_seconds() - before;
    const Scipy::Run r = scipy.run();
    if (!r.ok) {
      state.SkipWithError("scipy run failed");
      return;
    }
    // One round with a wrong partition on either side keeps this false for the rest of the run.
    found = found && same_partition(labels, m.truth) && r.match == 1;
    best = std::min(best, ours / r.cpu_seconds);
    worst = std::max(worst, ours / r.cpu_seconds);
    ours_sum += ours;
    scipy_sum += r.cpu_seconds;
  }
  // The CPU times are averaged over the rounds, whereas the ratios are reported as the smallest
  // and largest single round.
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_cpu_s"] = ours_sum / runs;
  state.counters["scipy_cpu_s"] = scipy_sum / runs;
  state.counters["cpu_ratio_min"] = best;
  state.counters["cpu_ratio_max"] = worst;
  state.counters["both_found_known_labels"] = found ? 1 : 0;
}
BENCHMARK(BM_CompleteLinkageOursThenScipy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DropEchoSpans(benchmark::State& state) {
  // Thirty seconds of microphone speech in 5-s spans against an unrelated system lane.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  // 30 s at 16,000 samples per second is 480,000 samples per lane.
  std::vector<float> mic(30 * 16000), sys(30 * 16000);
  for (auto& x : mic) x = noise(rng);
  for (auto& x : sys) x = noise(rng);
  std::vector<Span> spans;
  // Six spans in milliseconds, from 0–5000 to 25000–30000, cover the lane without gaps.
  for (std::uint64_t s = 0; s < 30000; s += 5000) spans.emplace_back(s, s + 5000);
  for (auto _ : state) benchmark::DoNotOptimize(drop_echo_spans(spans, mic, sys));
}
BENCHMARK(BM_DropEchoSpans)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelvanto::diarize

BENCHMARK_MAIN();
