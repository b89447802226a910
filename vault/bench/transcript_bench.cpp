// A one-hour machine transcript (about 1,200 segments): stamping, writing and reading it back.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/transcript.hpp"

namespace {

using kelvanto::vault::TranscriptDocument;
using kelvanto::vault::TranscriptSegment;

// Uses no random values, so runs measure the same document. It comes back unstamped; callers stamp
// it where they need to.
TranscriptDocument hour_long_transcript() {
  TranscriptDocument doc;
  doc.model = "whisper-small.en";
  doc.language = "en";
  doc.source_path = "/vault/meetings/2025/03/2025-03-05T1407-weekly-sync/audio.flac";
  doc.source_sample_rate_hz = 16000;
  doc.source_channels = 2;
  doc.duration_ms = 3'600'000;
  for (std::uint64_t i = 0; i < 1'200; ++i) {
    TranscriptSegment segment;
    // Starts are 3 s apart with a 100 ms gap after each segment; the last runs from 3,597,000 to
    // 3,599,900 ms, inside the stated duration.
    segment.start_ms = i * 3'000;
    segment.end_ms = segment.start_ms + 2'900;
    segment.text = fmt::format("Segment {} says what was decided about the budget and who follows up.", i);
    segment.speaker = fmt::format("SPEAKER_{:02}", i % 4);
    // Cycles from 0.50 to 0.99 every 50 segments.
    segment.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
    doc.segments.push_back(std::move(segment));
  }
  return doc;
}

void BM_TranscriptStamp(benchmark::State& state) {
  const TranscriptDocument doc = hour_long_transcript();
  for (auto _ : state) {
    // Stamping changes the document, so each iteration starts from an unstamped copy; the cost of
    // copying is part of the measured time.
    TranscriptDocument copy = doc;
    copy.stamp_machine_output();
    benchmark::DoNotOptimize(copy.machine_hash);
  }
}
BENCHMARK(BM_TranscriptStamp)->Unit(benchmark::kMicrosecond);

void BM_TranscriptToJson(benchmark::State& state) {
  TranscriptDocument doc = hour_long_transcript();
  doc.stamp_machine_output();
  for (auto _ : state) benchmark::DoNotOptimize(doc.to_json());
  // The size comes from one more write after the loop, outside the timing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.to_json()->size()));
}
BENCHMARK(BM_TranscriptToJson)->Unit(benchmark::kMicrosecond);

void BM_TranscriptFromJson(benchmark::State& state) {
  TranscriptDocument doc = hour_long_transcript();
  doc.stamp_machine_output();
  // Written once before the loop, which then times reading alone.
  const std::string bytes = *doc.to_json();
  for (auto _ : state) benchmark::DoNotOptimize(TranscriptDocument::from_json(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TranscriptFromJson)->Unit(benchmark::kMicrosecond);

// Rebuilding a body whose transcript section holds the whole hour.
void BM_RenderNoteBody(benchmark::State& state) {
  std::string transcript;
  // The stamps advance one second per line: segment 754 gives [00:12:34].
  for (int i = 0; i < 1'200; ++i)
    transcript += fmt::format("> [00:{:02}:{:02}] Speaker: words of segment {}\n", i / 60 % 60, i % 60, i);
  // The first render starts from no body. The loop then renders the same transcript into this
  // result, which is never reassigned, so the input stays the same size throughout.
  const std::string body = kelvanto::vault::render_note_body(std::nullopt, transcript, std::nullopt);
  for (auto _ : state)
    benchmark::DoNotOptimize(kelvanto::vault::render_note_body(body, transcript, std::nullopt));
}
BENCHMARK(BM_RenderNoteBody)->Unit(benchmark::kMicrosecond);

}  // namespace
