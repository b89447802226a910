// The live window pass beyond the engine: tracking, history merge and statistics late in a
// long recording.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kelvanto/app/diarize/live_label.hpp"

namespace kelvanto::app {
namespace {

std::vector<float> direction(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(256);
  for (float& x : v) x = normal(random);
  return v;
}

// Three speakers have spoken 1,000 bands; the window brings two of them back and a third voice.
void BM_LiveTrackWindow1000Bands(benchmark::State& state) {
  std::mt19937 random(7);
  LiveTrackerState tracker;
  LiveLabelState labels;
  std::vector<std::vector<float>> voices{direction(random), direction(random), direction(random)};
  for (std::uint32_t s = 0; s < 3; ++s) tracker.tracked.push_back({voices[s], 10});
  for (std::uint64_t b = 0; b < 1000; ++b) {
    tracker.history.push_back({b * 2000, b * 2000 + 1500, static_cast<std::uint32_t>(b % 3)});
  }
  const std::uint64_t at = 2'000'000;
  const std::vector<diarize::WindowSpeaker> window{
      {{{at, at + 3000}, {at + 5000, at + 6000}}, voices[0], 2},
      {{{at + 3000, at + 5000}}, voices[2], 1},
      {{{at + 6000, at + 8000}}, direction(random), 1},
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto t = tracker;
    auto l = labels;
    state.ResumeTiming();
    benchmark::DoNotOptimize(track_window_speakers(window, t, nullptr, l, {}, {}));
  }
}
BENCHMARK(BM_LiveTrackWindow1000Bands)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvanto::app
