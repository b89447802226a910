// Recording control: the live fan-out on the mixer thread, the topic count over a long live
// transcript, and start_capture and stop_capture over the real program's bridge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../src/recording/start/live_consumers.hpp"
#include "../tests/program_harness.hpp"
#include "kelvanto/app/recording/live_transcription.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

// One mixed run of 20 ms pushed into the two feeds of a recording with both live consumers; the
// consumers' ends are emptied between batches, as their workers would.
void BM_LiveFanOutTwoFeeds(benchmark::State& state) {
  auto [first, first_input] = base::make_channel<LiveAudioRun>();
  auto [second, second_input] = base::make_channel<LiveAudioRun>();
  const auto sink = recording::live_fan_out({first, second});
  const std::vector<float> run(320, 0.25f);
  std::size_t pushed = 0;
  for (auto _ : state) {
    sink(run);
    if (++pushed % 64 == 0) {
      state.PauseTiming();
      while (first_input.try_recv()) {
      }
      while (second_input.try_recv()) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_LiveFanOutTwoFeeds);

// About 9,000 words, an hour of speech, from a meeting-like vocabulary.
std::string hour_of_transcript() {
  const std::vector<std::string> words{"budget",   "review",  "the",     "launch",  "roadmap",
                                       "customer", "and",     "hiring",  "quarter", "we",
                                       "should",   "metrics", "design",  "Müller",  "deadline",
                                       "2025",     "doesn't", "release", "team",    "plan"};
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 9000; ++i) {
    text += words[random() % words.size()];
    text += i % 12 == 11 ? ". " : " ";
  }
  return text;
}

void BM_TopicsOfOneHour(benchmark::State& state) {
  const auto text = hour_of_transcript();
  for (auto _ : state) benchmark::DoNotOptimize(live_topics(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TopicsOfOneHour)->Unit(benchmark::kMillisecond);

constexpr std::string_view kFakeAudio = R"({"devices": [{"id": 0, "name": "Fake Mic", "input": true,
  "format": {"rate": 16000, "channels": 1, "sample": "F32"}, "signal": {"kind": "constant", "value": 0.2},
  "pacing": "realtime", "chunk": 320}], "default_input": 0})";

// start_capture through the bridge with the scripted microphone and no live model, then a stop
// outside the timing; p50 and p99 of the start.
void BM_StartCaptureOverBridge(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "audio.json", std::string(kFakeAudio));
  testing::ProgramEnvironment environment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                           {"KELVANTO_TEST_AUDIO", (dir.path() / "audio.json").string()},
                                           {"KELVANTO_LOG", "warn"}},
                                          std::nullopt};
  testing::Program program(environment);
  if (!program.wait_for_bridge() || !program.invoke("acknowledge_recording_consent").contains("ok")) {
    state.SkipWithError("the program did not start");
    return;
  }
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto started = program.invoke("start_capture");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    if (!started.contains("ok") || !program.invoke("stop_capture").contains("ok")) {
      state.SkipWithError("start or stop failed");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    state.ResumeTiming();
  }
  program.invoke("quit_app");
  program.wait_for_exit();
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}
BENCHMARK(BM_StartCaptureOverBridge)->Iterations(100)->Unit(benchmark::kMillisecond);

bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// stop_capture over the bridge, each round a fresh program (so no earlier note's transcription holds
// the model); p50 and p99 of the stop. With the model: while the live pass decodes a window on the
// slow random-weight model (as the large model does on a plain CPU). Without: after a second of
// recording, nothing live running.
void stop_capture_rounds(benchmark::State& state, bool with_model) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "audio.json", std::string(kFakeAudio));
  constexpr std::string_view kPass = "live pass over";
  std::vector<double> millis;
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = dir.path() / std::to_string(round++);
    testing::ProgramEnvironment environment{{{"XDG_DATA_HOME", (root / "data").string()},
                                             {"KELVANTO_VAULT", (root / "vault").string()},
                                             {"KELVANTO_TEST_AUDIO", (dir.path() / "audio.json").string()},
                                             {"KELVANTO_LOG", "warn,kelvanto_lib::live_transcription=debug"}},
                                            std::nullopt};
    if (with_model) environment.variables["KELVANTO_WHISPER_MODEL"] = KELVANTO_TEST_WHISPER_MODEL;
    testing::Program program(environment);
    const auto recording = [&] {
      if (with_model) return program.error_output().find(kPass) != std::string::npos;
      return program.invoke("capture_status")["ok"]["elapsed_ms"].get<std::uint64_t>() >= 1000;
    };
    if (!program.wait_for_bridge() || !program.invoke("acknowledge_recording_consent").contains("ok") ||
        !program.invoke("start_capture").contains("ok") || !wait_until(recording)) {
      state.SkipWithError(with_model ? "no live pass began" : "the recording did not run");
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto stopped = program.invoke("stop_capture");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    if (!stopped.contains("ok")) {
      state.SkipWithError("the stop failed");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    state.ResumeTiming();
  }
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

void BM_StopCaptureDuringSlowLivePass(benchmark::State& state) {
  stop_capture_rounds(state, true);
}
BENCHMARK(BM_StopCaptureDuringSlowLivePass)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_StopCaptureWithoutModels(benchmark::State& state) {
  stop_capture_rounds(state, false);
}
BENCHMARK(BM_StopCaptureWithoutModels)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::app
