/*
 * Computes one voice embedding for each local speaker of each window that has enough speech.
 * gather_segments turns frame activity into sample ranges, and embed_segments then has a worker
 * pool read those samples and run the extractors, batch by batch. Results are stored by record
 * index, so the output keeps window and speaker order whatever order the threads finish in. Each
 * extractor is guarded by its slot's lock, and the first error in a batch ends the whole call.
 */
#include <cmath>
#include <optional>

#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "worker_pool.hpp"

namespace kelvanto::diarize {

namespace {

// With at least this much speech free of overlap, the masked frames are used alone.
constexpr float kCleanSecondsForMasked = 2.0f;
// Applies to raw frames, and only when the clean speech is too short to be used alone.
constexpr std::size_t kMinActiveFrames = 10;
// Errors are checked and progress is reported between batches, so after a failure at most the rest
// of its batch is still computed.
constexpr std::size_t kEmbeddingBatch = 32;
constexpr float kEpsilon = 1.1920929e-7f;

// Where a record's speech lies; its samples are read one batch of records at a time.
struct SegmentAudio {
  // Half-open sample ranges [start, end) in the whole recording, in rising order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t chunk = 0;
  std::uint64_t speaker = 0;
  // Spans from the first range's start to the last one's end, so silence between ranges is
  // included.
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float clean_fraction = 0;
};

// Scales a frame index to a sample offset within the window, rounding down: frame 100 of 400 gives
// a quarter of kWindowSamples.
std::uint64_t frame_offset(std::size_t frame, std::size_t frames) {
  return static_cast<std::uint64_t>(static_cast<float>(frame) / static_cast<float>(frames) *
                                    static_cast<float>(kWindowSamples));
}

// The speech of every local speaker of every window, in window order, then speaker order.
std::vector<SegmentAudio> gather_segments(std::uint64_t n, const std::vector<WindowActivity>& windows,
                                          const std::vector<WindowActivity>& masked, std::uint64_t hop) {
  std::vector<SegmentAudio> records;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const WindowActivity& raw_frames = windows[w];
    // Indexed without a check, so masked needs an entry for every window; its frame count may be
    // shorter, which the loops below allow for.
    const WindowActivity& clean_frames = masked[w];
    const std::size_t frames = raw_frames.size();
    if (frames == 0) continue;
    const std::uint64_t origin = w * hop;
    const std::uint64_t last_start = origin + frame_offset(frames - 1, frames);
    for (std::size_t s = 0; s < kLocalSpeakers; ++s) {
      std::size_t raw = 0;
      std::size_t clean = 0;
      for (std::size_t f = 0; f < frames; ++f) {
        raw += raw_frames[f][s] != 0 ? 1 : 0;
        if (f < clean_frames.size()) clean += clean_frames[f][s] != 0 ? 1 : 0;
      }
      const std::size_t t = std::min(raw, clean);
      // The share of active frames that are free of overlap: 200 raw and 150 clean frames give
      // 0.75. Taking the minimum above keeps it at 1 or below.
      const float clean_fraction = raw == 0 ? 0.0f : static_cast<float>(t) / static_cast<float>(raw);
      const float clean_seconds = static_cast<float>(t) * kFrameStepSecs;
      const WindowActivity* chosen = nullptr;
      // Clean speech is preferred when there is enough of it. Otherwise a speaker with fewer than
      // kMinActiveFrames raw frames is dropped, and one with more is embedded from the raw frames,
      // overlaps included.
      if (clean_seconds >= kCleanSecondsForMasked) {
        chosen = &clean_frames;
      } else if (raw < kMinActiveFrames) {
        continue;
      } else {
        chosen = &raw_frames;
      }
      // start_ms begins at the largest value and end_ms at 0 so that the first range taken sets
      // both.
      SegmentAudio record{{}, w, s, UINT64_MAX, 0, clean_fraction};
      // Turns frames [a, b) into samples. A run reaching the window's end stops where the last
      // frame starts, and the clamp to n cuts a window that extends past the recording. A range
      // left empty is dropped.
      const auto take = [&](std::size_t a, std::size_t b) {
        const std::uint64_t start = origin + frame_offset(a, frames);
        const std::uint64_t end = b >= frames ? last_start : origin + frame_offset(b, frames);
        const std::uint64_t clamped = std::min(end, n);
        if (start >= clamped) return;
        record.ranges.emplace_back(start, clamped);
        // There are 16 samples per millisecond, so sample 32000 becomes 2000 ms.
        record.start_ms = std::min(record.start_ms, start / 16);
        record.end_ms = std::max(record.end_ms, clamped / 16);
      };
      const std::size_t chosen_frames = std::min(chosen->size(), frames);
      std::optional<std::size_t> run_start;
      for (std::size_t f = 0; f < chosen_frames; ++f) {
        const bool active = (*chosen)[f][s] != 0;
        if (active && !run_start) run_start = f;
        if (!active && run_start) {
          take(*run_start, f);
          run_start.reset();
        }
      }
      // A run still open after the loop met no silent frame to close it.
      if (run_start) take(*run_start, frames);
      if (!record.ranges.empty()) records.push_back(std::move(record));
    }
  }
  return records;
}

// Runs one extraction under the slot's lock. An exception marks the slot as poisoned, so later
// calls on it are refused; an error returned by compute leaves it usable.
std::expected<std::vector<float>, std::string> extract_segment_embedding(ExtractorSlot& slot,
                                                                         std::span<const float> samples) {
  std::lock_guard lock(slot.lock);
  if (slot.poisoned) return std::unexpected("emb extractor mutex poisoned");
  try {
    auto vector = slot.extractor->compute(samples);
    if (!vector) return std::unexpected("embedding extract: " + vector.error());
    // Pads with zeros or cuts, so that vectors from this slot share one length.
    vector->resize(slot.dim, 0.0f);
    return vector;
  } catch (const std::exception& e) {
    slot.poisoned = true;
    return std::unexpected(std::string("embedding extract: ") + e.what());
  }
}

// Joins the record's ranges into one buffer, leaving out the silence between them.
std::vector<float> record_samples(const base::SampleSource& samples, const SegmentAudio& record) {
  std::size_t total = 0;
  for (const auto& [start, end] : record.ranges) total += end - start;
  std::vector<float> out(total);
  std::size_t at = 0;
  for (const auto& [start, end] : record.ranges) {
    samples.read(start, std::span(out).subspan(at, end - start));
    at += end - start;
  }
  return out;
}

}  // namespace

// Scales to unit length: {3, 4} has norm 5 and becomes {0.6, 0.8}. A vector with a norm of
// kEpsilon or less is returned unscaled, which avoids dividing by zero.
std::vector<float> l2_normalize(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  std::vector<float> out(v.begin(), v.end());
  if (norm <= kEpsilon) return out;
  for (float& x : out) x /= norm;
  return out;
}

std::expected<SegmentEmbeddings, DiarizeError> OnnxDiarizer::embed_segments(
    std::span<const float> samples, const std::vector<WindowActivity>& windows,
    const std::vector<WindowActivity>& masked, const DiarizeProgress& progress) const {
  return embed_segments(base::SpanSource(samples), windows, masked, progress);
}

std::expected<SegmentEmbeddings, DiarizeError> OnnxDiarizer::embed_segments(
    const base::SampleSource& samples, const std::vector<WindowActivity>& windows,
    const std::vector<WindowActivity>& masked, const DiarizeProgress& progress) const {
  const std::vector<SegmentAudio> records = gather_segments(samples.size(), windows, masked, hop_samples_);
  auto pool = WorkerPool::start(extractor_slots_.size(), "kelvanto-diarize-emb-");
  if (!pool) return std::unexpected(DiarizeError::diarize("start embedding pool: " + pool.error()));

  SegmentEmbeddings out;
  const std::size_t total = records.size();
  std::vector<std::expected<std::vector<float>, std::string>> results(total);
  for (std::size_t first = 0; first < total; first += kEmbeddingBatch) {
    const std::size_t last = std::min(total, first + kEmbeddingBatch);
    std::vector<WorkerPool::Task> tasks;
    for (std::size_t r = first; r < last; ++r) {
      // r is captured by value because the loop changes it before the task runs. Each task writes
      // its own results[r], so the writes need no lock, and samples are copied inside the task to
      // keep few buffers alive at once.
      tasks.emplace_back([&, r](std::size_t thread) {
        ExtractorSlot& slot = *extractor_slots_[thread % extractor_slots_.size()];
        results[r] = extract_segment_embedding(slot, record_samples(samples, records[r]));
      });
    }
    (*pool)->run(std::move(tasks));
    // Reading the results here relies on run returning only after the whole batch is done.
    for (std::size_t r = first; r < last; ++r) {
      if (!results[r]) return std::unexpected(DiarizeError::diarize(results[r].error()));
    }
    // Covers the range from 40 to 90 that diarize_source leaves for this stage: with 64 records
    // the two batches report 65 and 90.
    if (progress)
      progress(static_cast<std::uint32_t>(std::min<std::size_t>(40 + last * 50 / total, 100)), 100);
  }
  for (std::size_t r = 0; r < total; ++r) {
    auto& vector = *results[r];
    const auto& record = records[r];
    if (std::any_of(vector.begin(), vector.end(), [](float x) { return std::isnan(x); })) {
      base::log::warn(kEngineLogTarget, "diarize: NaN embedding for chunk {} speaker {}; skipped",
                      record.chunk, record.speaker);
      continue;
    }
    // Pushed together with the embedding, so keys[i] describes embeddings[i] even after a NaN
    // vector was skipped.
    out.keys.push_back({record.chunk, record.speaker});
    out.embeddings.push_back({std::move(vector), record.start_ms, record.end_ms, record.clean_fraction});
  }
  return out;
}

}  // namespace kelvanto::diarize
