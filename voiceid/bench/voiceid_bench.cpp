// Matching one fingerprint against a large gallery, and the consolidation search.
#include <benchmark/benchmark.h>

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
data = np.fromfile(sys.argv[1], dtype=np.float32)
voices, exemplars, dim = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
mean = data[:dim]
query = data[dim:2 * dim]
rows = data[2 * dim:].reshape(voices * exemplars, dim)
centred = rows - mean
centred /= np.linalg.norm(centred, axis=1, keepdims=True)
norms = np.linalg.norm(centred, axis=1)
best = None
runs = 200
start = time.perf_counter()
for _ in range(runs):
    q = query - mean
    q = q / np.linalg.norm(q)
    scores = np.clip(centred @ q / (norms * np.linalg.norm(q)), -1.0, 1.0).reshape(voices, exemplars)
    top = -np.sort(-scores, axis=1)[:, :3].mean(axis=1)
    best = int(np.argmax(top))
print((time.perf_counter() - start) / runs)
)py";

// Seconds per brute-force numpy scoring of the same data, or 0 when numpy is missing.
double numpy_seconds(const std::vector<GalleryVoice>& voices, const Voiceprint& query) {
  base::TempDir dir;
  {
    std::ofstream data(dir / "data.f32", std::ios::binary);
    auto put = [&](const Voiceprint& v) {
      data.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
    };
    put(cohort().mean);
    put(query);
    for (const auto& voice : voices) {
      for (const auto& e : voice.exemplars) put(e);
    }
    std::ofstream(dir / "baseline.py") << kNumpyBaseline;
  }
  const std::string command = "/usr/bin/python3 " + (dir / "baseline.py").string() + " " +
                              (dir / "data.f32").string() + " " + std::to_string(voices.size()) + " " +
                              std::to_string(voices[0].exemplars.size()) + " 256 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0.0;
  double seconds = 0.0;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0.0;
  pclose(pipe);
  return seconds;
}

void BM_MatchClusters10k(benchmark::State& state) {
  const auto voices = synthetic_gallery(10'000, 3, 11);
  const PreparedGallery prepared(voices, &cohort());
  const std::vector<ClusterInput> cluster{{"c0", voices[4321].exemplars[0]}};
  const MatchConfig config{3, 0.5F, 0.1F, true};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(match_clusters(cluster, prepared, config));
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      double(state.iterations());
  if (const double numpy = numpy_seconds(voices, cluster[0].embedding); numpy > 0.0) {
    state.counters["numpy_ratio"] = ours / numpy;
  }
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
