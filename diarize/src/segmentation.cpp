/*
 * Turns audio into per-frame speaker activity by running a segmentation model over overlapping
 * windows. The sample range is cut into a window plan, each window is scored and decoded to three
 * speaker flags per frame, and the results are joined in plan order whichever thread finished
 * first. A single window runs on the calling thread. Longer audio goes through a worker pool in
 * batches, and between batches the number of tasks moves by at most one according to the measured
 * CPU load.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "worker_pool.hpp"

namespace kelvanto::diarize {

namespace {

// Windows handed to the pool at once. Progress and the CPU load are looked at only between
// batches, so a larger value makes both react more slowly.
constexpr std::size_t kSegmentationBatch = 256;
constexpr double kThreadCeilingFraction = 0.7;
constexpr double kSaturation = 0.9;
constexpr double kGrowth = 0.72;

using BoolFrames = std::vector<std::array<bool, kLocalSpeakers>>;
using WindowFrames = std::pair<WindowActivity, BoolFrames>;

// Maps a percentage to 0..1 but hands NaN on, because the callers treat it differently: the first
// sizing turns it into a zero budget, and the check between batches turns it into full load.
double clamp_load(double percent) {
  const double load = percent / 100.0;
  if (std::isnan(load)) return load;
  return std::clamp(load, 0.0, 1.0);
}

// The 0.001 keeps a product that lands just under a whole number from losing a thread in floor.
// With 8 cores, 5.6 becomes 5; with 1 core, 0.7 becomes 0 and is lifted to 1. The cap can only
// lower the result, and a cap of 0 still leaves one thread.
std::size_t segmentation_ceiling(std::size_t cores) {
  auto ceiling =
      static_cast<std::size_t>(std::floor(static_cast<double>(cores) * kThreadCeilingFraction + 0.001));
  if (ceiling == 0) ceiling = 1;
  ceiling = std::min(ceiling, cores);
  if (const auto cap = diarize_thread_cap()) ceiling = std::min<std::size_t>(ceiling, *cap);
  return std::max<std::size_t>(ceiling, 1);
}

std::uint64_t elapsed_micros(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// Full windows start at every hop, and one shorter tail window covers a remainder. With a window
// of 10, a hop of 4 and n = 19, k is 2 and r is 1, giving 0-10, 4-14, 8-18 and the tail 12-19. The
// plan is never empty: n = 0 still yields the window 0-0. A hop of 0 counts as 1 to avoid dividing
// by zero.
std::vector<SegmentWindow> plan_windows(std::uint64_t n, std::uint64_t hop) {
  const std::uint64_t h = std::max<std::uint64_t>(hop, 1);
  if (n <= kWindowSamples) return {{0, n}};
  const std::uint64_t k = (n - kWindowSamples) / h;
  const std::uint64_t r = (n - kWindowSamples) % h;
  std::vector<SegmentWindow> windows;
  windows.reserve(k + 2);
  for (std::uint64_t i = 0; i <= k; ++i) windows.push_back({i * h, i * h + kWindowSamples});
  if (r != 0) windows.push_back({(k + 1) * h, n});
  return windows;
}

// The row index is the model's class number, so the row order must match the model's output. Class
// 5, for example, means speakers 0 and 2 together. No row has all three speaking.
Powerset make_powerset() {
  return {{{false, false, false},
           {true, false, false},
           {false, true, false},
           {false, false, true},
           {true, true, false},
           {true, false, true},
           {false, true, true}}};
}

std::expected<WindowFrames, DiarizeError> run_segmentation_window(const SegmentationModel& model,
                                                                  const Powerset& powerset,
                                                                  std::span<const float> window) {
  std::vector<float> input(window.begin(), window.end());
  // Pads a short tail window with silence, since the model is given kWindowSamples values for
  // every window.
  input.resize(kWindowSamples, 0.0f);
  auto scores = model.run(input);
  if (!scores) return std::unexpected(DiarizeError::diarize(scores.error()));
  // Dividing instead of multiplying frames by classes keeps the check free of overflow. With zero
  // classes the check is skipped, no score is read below, and each frame decodes as class 0,
  // silence.
  if (scores->classes > 0 && scores->values.size() / scores->classes < scores->frames) {
    return std::unexpected(
        DiarizeError::diarize("convert segmentation output: fewer scores than frames × classes"));
  }
  WindowFrames out;
  out.first.reserve(scores->frames);
  out.second.reserve(scores->frames);
  for (std::size_t f = 0; f < scores->frames; ++f) {
    const float* row = scores->values.data() + f * scores->classes;
    std::size_t best = 0;
    for (std::size_t c = 1; c < scores->classes; ++c) {
      // A tie goes to the later class: scores 0.2, 0.5, 0.5 pick class 2. The negated comparison
      // also moves on from a NaN held as the best score.
      if (!(row[best] > row[c])) best = c;
    }
    FrameActivity bytes{0, 0, 0};
    if (best < powerset.size()) {
      for (std::size_t s = 0; s < kLocalSpeakers; ++s) bytes[s] = powerset[best][s] ? 1 : 0;
    }
    out.first.push_back(bytes);
    out.second.push_back({bytes[0] != 0, bytes[1] != 0, bytes[2] != 0});
  }
  return out;
}

// Works on a copy and silences frames with two or more speakers, so {1, 0, 1} becomes {0, 0, 0}
// while {0, 1, 0} stays. Frame counts do not change, which keeps positions aligned with the input.
std::vector<WindowActivity> mask_overlapped_frames(const std::vector<WindowActivity>& windows) {
  std::vector<WindowActivity> masked = windows;
  for (auto& window : masked) {
    for (auto& frame : window) {
      if (frame[0] + frame[1] + frame[2] > 1) frame = {0, 0, 0};
    }
  }
  return masked;
}

std::expected<SegmentationOutput, DiarizeError> OnnxDiarizer::segment(std::span<const float> samples,
                                                                      const DiarizeProgress& progress) const {
  return segment(base::SpanSource(samples), progress);
}

std::expected<SegmentationOutput, DiarizeError> OnnxDiarizer::segment(const base::SampleSource& samples,
                                                                      const DiarizeProgress& progress) const {
  const auto plan = plan_windows(samples.size(), hop_samples_);
  const auto window_samples = [&](const SegmentWindow& w) { return samples.slice(w.start, w.end); };
  std::vector<WindowFrames> results(plan.size());

  if (plan.size() == 1) {
    auto one = run_segmentation_window(*segmentation_model_, powerset_, window_samples(plan.front()));
    if (!one) return std::unexpected(one.error());
    results[0] = std::move(*one);
    if (progress) progress(40, 100);
  } else {
    const std::size_t cores = std::max<std::uint32_t>(processors_(), 1);
    const std::size_t ceiling = segmentation_ceiling(cores);
    auto cpu = cpu_usage_();
    // This first reading is discarded; the load used for sizing is the one taken 200 ms later,
    // before any segmentation work has started.
    cpu->read_percent();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double load = clamp_load(cpu->read_percent());
    const double budget = std::isnan(load) ? 0.0 : std::max(kSaturation - load, 0.0);
    // Workers fill the room left below kSaturation. With 8 cores at 50% load the budget is 0.4,
    // and 3.2 gives 3 workers. A machine already above 90% still gets one.
    std::size_t workers = static_cast<std::size_t>(std::floor(static_cast<double>(cores) * budget + 0.001));
    workers = std::clamp<std::size_t>(workers, 1, ceiling);
    base::log::info(
        kEngineLogTarget,
        "diarize: parallel segmentation over {} windows (cores={}, ambient_load={:.0f}%, ceiling={}, "
        "initial workers={}, own_budget={:.0f}%, saturation_ceiling={:.0f}%)",
        plan.size(), cores, load * 100.0, ceiling, workers, 70.0, 90.0);

    // The pool has `ceiling` threads from the start, so later growth needs no new threads. The
    // number of tasks per batch is what limits concurrency.
    auto pool = WorkerPool::start(ceiling, "kelvanto-diarize-seg-");
    if (!pool) return std::unexpected(DiarizeError::diarize("start segmentation pool: " + pool.error()));
    const auto timer = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> micros(plan.size(), 0);
    std::mutex failure_lock;
    std::optional<DiarizeError> failure;
    std::atomic<bool> failed{false};

    std::size_t done = 0;
    for (std::size_t batch_start = 0; batch_start < plan.size(); batch_start += kSegmentationBatch) {
      const std::size_t batch_end = std::min(plan.size(), batch_start + kSegmentationBatch);
      const std::size_t batch = batch_end - batch_start;
      // Rounding up gives at most `workers` tasks. A batch of 256 with 5 workers has chunks of 52,
      // 52, 52, 52 and 48.
      const std::size_t chunk = (batch + workers - 1) / workers;
      std::vector<WorkerPool::Task> tasks;
      for (std::size_t first = batch_start; first < batch_end; first += chunk) {
        const std::size_t last = std::min(batch_end, first + chunk);
        // Locals can be captured by reference because run() blocks until every task has ended;
        // first and last change with the loop and are copied. Each task writes only its own slots
        // in results and micros, so those need no lock. The model and the sample source are used
        // from several threads at once.
        tasks.emplace_back([&, first, last](std::size_t) {
          for (std::size_t w = first; w < last && !failed.load(); ++w) {
            const auto started = std::chrono::steady_clock::now();
            auto frames = run_segmentation_window(*segmentation_model_, powerset_, window_samples(plan[w]));
            micros[w] = elapsed_micros(started);
            if (!frames) {
              std::lock_guard lock(failure_lock);
              // Only the first error recorded is returned. The flag stops other tasks before their
              // next window, not in the middle of one.
              if (!failure) failure = frames.error();
              failed = true;
              return;
            }
            results[w] = std::move(*frames);
          }
        });
      }
      (*pool)->run(std::move(tasks));
      if (failure) return std::unexpected(*failure);
      done = batch_end;
      // Segmentation accounts for the first 40 of 100 progress steps: with 600 windows the reports
      // are 17, 34 and 40.
      if (progress) progress(static_cast<std::uint32_t>(done * 40 / plan.size()), 100);
      if (batch_end < plan.size()) {
        double now_load = clamp_load(cpu->read_percent());
        if (std::isnan(now_load)) now_load = 1.0;
        std::size_t next = workers;
        // Between the two limits the count is left alone, which keeps it from swinging after each
        // batch. An unreadable load was set to 1.0 above and so steps down.
        if (now_load >= kSaturation) {
          next = std::max<std::size_t>(workers - 1, 1);
        } else if (now_load <= kGrowth) {
          next = std::min(workers + 1, ceiling);
        }
        if (next != workers) {
          base::log::debug(
              kEngineLogTarget,
              "diarize: seg concurrency {} -> {} (total_load={:.0f}%, saturation_ceiling={:.0f}%)", workers,
              next, now_load * 100.0, 90.0);
          workers = next;
        }
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - timer).count();
    std::vector<std::uint64_t> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t sum = 0;
    for (auto t : sorted) sum += t;
    const std::size_t m = sorted.size();
    // Effective concurrency is summed window time over wall time: 40 s of inference in 10 s
    // reports 4.0. This branch has at least two windows, so the front, middle and mean all exist.
    base::log::info(
        kEngineLogTarget,
        "diarize: segmentation done — {} windows in {:.1f}s, per-window infer µs(min/p50/mean/max)="
        "{}/{}/{}/{}, effective_concurrency={:.1f} (ceiling={})",
        plan.size(), seconds, sorted.front(), sorted[m / 2], sum / m, sorted.back(),
        (static_cast<double>(sum) / 1e6) / std::max(seconds, 0.000001), ceiling);
  }

  SegmentationOutput output;
  output.windows.reserve(results.size());
  for (auto& [bytes, bools] : results) {
    // Windows are appended whole, so audio covered by two overlapping windows appears in frames
    // twice.
    output.frames.insert(output.frames.end(), bools.begin(), bools.end());
    output.windows.push_back(std::move(bytes));
  }
  return output;
}

}  // namespace kelvanto::diarize
