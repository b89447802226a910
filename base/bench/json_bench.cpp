/*
 * Times the JSON reader and the pretty writer on one synthetic transcript of 4500 segments. Both
 * benchmarks build it with transcript_like before their loop, so building the tree is never timed.
 * The reader starts from the text that write_pretty gives, the writer from the tree itself, and
 * both report bytes per second over that same pretty text, which makes the two rates comparable.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "kelvanto/base/json.hpp"

namespace {

using kelvanto::base::json::Value;

// About 1 MB shaped like a long meeting's transcript.json.
Value transcript_like() {
  Value segments = Value::array();
  // Segments start every 2500 ms and last 2400 ms, leaving a 100 ms gap. The last one, i = 4499,
  // runs from 11247500 to 11249900, just inside the duration_ms of 4500 * 2500 = 11250000 set
  // below; a new count has to change in both places.
  for (std::uint64_t i = 0; i < 4500; ++i) {
    segments.push(
        Value::object()
            .add("id", Value::string("seg-" + std::to_string(i)))
            .add("start_ms", Value::u64(i * 2500))
            .add("end_ms", Value::u64(i * 2500 + 2400))
            .add("text", Value::string("So the budget for next quarter, as Müller said, is \"on track\"; "
                                       "we still need the vendor numbers before Friday."))
            .add("speaker", Value::string("SPEAKER_0" + std::to_string(i % 4)))
            .add("confidence", Value::f32(0.5f + static_cast<float>(i % 97) / 200.0f)));
  }
  return Value::object()
      .add("schema_version", Value::u64(1))
      .add("model", Value::string("large-v3-turbo"))
      .add("language", Value::string("en"))
      .add("source_path", Value::string("/home/user/Kelvanto/meetings/2026-01/recording.flac"))
      .add("source_sample_rate_hz", Value::u64(16000))
      .add("source_channels", Value::u64(1))
      .add("duration_ms", Value::u64(4500 * 2500))
      .add("created_at", Value::string("2026-01-05T10:00:00Z"))
      .add("segments", std::move(segments));
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = kelvanto::base::json::write_pretty(transcript_like());
  for (auto _ : state) {
    // The parsed result lives inside the loop body, so destroying it is part of the measured time.
    auto value = kelvanto::base::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonWritePretty(benchmark::State& state) {
  const Value value = transcript_like();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = kelvanto::base::json::write_pretty(value);
    // Every pass writes the same tree, so the size of the last output stands for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWritePretty)->Unit(benchmark::kMillisecond);

}  // namespace
