// Matching one fingerprint against a large gallery, and the consolidation search.
//
// BM_MatchClusters10k's numpy_ratio is our time over a brute-force numpy scoring of the same data,
// from three rounds of each, alternated, in the same run (medians). numpy runs on one BLAS thread; its
// label names the BLAS library numpy loaded, its version and threads, as threadpoolctl reports them. Debian's
// numpy uses the reference BLAS unless another is chosen: to measure against OpenBLAS without changing the
// system's choice, unpack Debian's libopenblas0-pthread (`apt-get download` and `dpkg -x` into DIR) and run
// with KELVANTO_BENCH_NUMPY_LIBRARY_PATH=DIR/usr/lib/x86_64-linux-gnu/openblas-pthread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/consolidate.hpp"
#include "kelvanto/voiceid/matcher.hpp"

namespace kelvanto::voiceid {
namespace {

const Cohort& cohort() {
  static const Cohort loaded = *load_cohort();
  return loaded;
}

// Voices around the cohort's mean, each with its own direction and a little noise per exemplar.
std::vector<GalleryVoice> synthetic_gallery(std::size_t voices, std::size_t exemplars, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<GalleryVoice> gallery;
  gallery.reserve(voices);
  for (std::size_t v = 0; v < voices; ++v) {
    Voiceprint speaker = cohort().mean;
    for (float& x : speaker) x += 0.3F * normal(rng);
    GalleryVoice voice{static_cast<std::int64_t>(v + 1), "Voice " + std::to_string(v), false, {}};
    for (std::size_t e = 0; e < exemplars; ++e) {
      Voiceprint exemplar = speaker;
      for (float& x : exemplar) x += 0.05F * normal(rng);
      voice.exemplars.push_back(std::move(exemplar));
    }
    gallery.push_back(std::move(voice));
  }
  return gallery;
}

constexpr const char* kNumpyBaseline = R"py(
import sys, time
import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits
threadpool_limits(1)
data = np.fromfile(sys.argv[1], dtype=np.float32)
voices, exemplars, dim = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
mean = data[:dim]
query = data[dim:2 * dim]
rows = data[2 * dim:].reshape(voices * exemplars, dim)
centred = rows - mean
centred /= np.linalg.norm(centred, axis=1, keepdims=True)
norms = np.linalg.norm(centred, axis=1)
best = None
runs = int(sys.argv[5])
start = time.perf_counter()
for _ in range(runs):
    q = query - mean
    q = q / np.linalg.norm(q)
    scores = np.clip(centred @ q / (norms * np.linalg.norm(q)), -1.0, 1.0).reshape(voices, exemplars)
    top = -np.sort(-scores, axis=1)[:, :3].mean(axis=1)
    best = int(np.argmax(top))
seconds = (time.perf_counter() - start) / runs
blas = sorted({f"{pool['internal_api']}-{pool['version']}-{pool['num_threads']}thread"
               for pool in threadpool_info() if pool["user_api"] == "blas"})
# threadpoolctl knows no reference BLAS, which runs on one thread anyway: named by its library file.
blas = blas or sorted({line.split()[-1].rsplit("/", 1)[-1] for line in open("/proc/self/maps")
                       if "blas" in line.rsplit("/", 1)[-1]})
print(seconds, "+".join(blas) or "unknown")
)py";

struct NumpyRun {
  double seconds = 0.0;  // per scoring; 0 when numpy is missing
  std::string blas;
};

// Brute-force numpy scoring of the same data, `runs` times, on one BLAS thread.
class NumpyBaseline {
 public:
  NumpyBaseline(const std::vector<GalleryVoice>& voices, const Voiceprint& query) {
    std::ofstream data(dir_ / "data.f32", std::ios::binary);
    auto put = [&](const Voiceprint& v) {
      data.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
    };
    put(cohort().mean);
    put(query);
    for (const auto& voice : voices) {
      for (const auto& e : voice.exemplars) put(e);
    }
    std::ofstream(dir_ / "baseline.py") << kNumpyBaseline;
    shape_ = std::to_string(voices.size()) + " " + std::to_string(voices[0].exemplars.size()) + " 256";
  }

  NumpyRun run(int runs) const {
    std::string env = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 ";
    if (const char* path = std::getenv("KELVANTO_BENCH_NUMPY_LIBRARY_PATH")) {
      env += "LD_LIBRARY_PATH='" + std::string(path) + "' ";
    }
    const std::string command = env + "/usr/bin/python3 " + (dir_ / "baseline.py").string() + " " +
                                (dir_ / "data.f32").string() + " " + shape_ + " " + std::to_string(runs) +
                                " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    NumpyRun out;
    char blas[256] = {};
    if (std::fscanf(pipe, "%lf %255s", &out.seconds, blas) != 2) out.seconds = 0.0;
    out.blas = blas;
    pclose(pipe);
    return out;
  }

 private:
  base::TempDir dir_;
  std::string shape_;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_MatchClusters10k(benchmark::State& state) {
  constexpr int kRuns = 200;
  const auto voices = synthetic_gallery(10'000, 3, 11);
  const PreparedGallery prepared(voices, &cohort());
  const std::vector<ClusterInput> cluster{{"c0", voices[4321].exemplars[0]}};
  const MatchConfig config{3, 0.5F, 0.1F, true};
  for (auto _ : state) benchmark::DoNotOptimize(match_clusters(cluster, prepared, config));
  auto ours_seconds = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(match_clusters(cluster, prepared, config));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
  };
  const NumpyBaseline numpy(voices, cluster[0].embedding);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::string blas;
  for (int round = 0; round < 3; ++round) {
    if (round % 2 == 1) ours.push_back(ours_seconds());
    const NumpyRun run = numpy.run(kRuns);
    if (run.seconds <= 0.0) return;
    theirs.push_back(run.seconds);
    blas = run.blas;
    if (round % 2 == 0) ours.push_back(ours_seconds());
  }
  state.counters["numpy_ms"] = median_of(theirs) * 1e3;
  state.counters["numpy_ratio"] = median_of(ours) / median_of(theirs);
  state.SetLabel("numpy on " + blas);
}
BENCHMARK(BM_MatchClusters10k)->Unit(benchmark::kMillisecond);

void BM_PrepareGallery10k(benchmark::State& state) {
  const auto voices = synthetic_gallery(10'000, 3, 11);
  for (auto _ : state) benchmark::DoNotOptimize(PreparedGallery(voices, &cohort()));
}
BENCHMARK(BM_PrepareGallery10k)->Unit(benchmark::kMillisecond);

void BM_FindConsolidations(benchmark::State& state) {
  const auto voices = synthetic_gallery(100, 8, 5);
  for (auto _ : state)
    benchmark::DoNotOptimize(find_consolidations(voices, &cohort(), kConsolidationThresholdWithCohort));
}
BENCHMARK(BM_FindConsolidations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::voiceid

BENCHMARK_MAIN();
