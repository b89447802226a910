/*
 * Times the text, time, hash and id helpers, each in its own benchmark. Inputs are prepared before
 * the timed loop, and every result goes through DoNotOptimize so the compiler can't drop the call.
 * The benchmarks that walk a buffer also report bytes per second; the others report time per call
 * only.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::base {
namespace {

// Appends whole phrases until the size is reached, so no multi-byte character is cut but the
// result may be longer than asked. In UTF-8 a phrase takes 49 bytes: a request for 64 gives 98.
// Callers therefore compute their rate from text.size(), not from the argument.
std::string mixed_text(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += "Weekly Sync \u00DCBER Stra\u00DFe \u039F\u0394\u039F\u03A3 meeting notes ";
  return text;
}

void BM_ToLower(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(unicode::to_lower(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLower)->Arg(64)->Arg(16 << 10);

void BM_ScalarCount(benchmark::State& state) {
  const std::string text = mixed_text(16 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(unicode::scalar_count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScalarCount);

void BM_ParseRfc3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_rfc3339("2025-03-05T15:07:09.481+01:00"));
}
BENCHMARK(BM_ParseRfc3339);

void BM_FormatRfc3339(benchmark::State& state) {
  // The same instant as the string parsed above: 15:07:09.481 at +01:00 is 14:07:09.481 UTC, with
  // the fraction held as 481000000 nanoseconds.
  const UtcInstant instant{1'741'183'629, 481'000'000};
  for (auto _ : state) benchmark::DoNotOptimize(format_rfc3339(instant));
}
BENCHMARK(BM_FormatRfc3339);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// 64 bytes shows the cost of a short message, where SHA-256 padding already forces a second block;
// 1 << 20 shows the steady rate.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_NewUlid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(new_ulid_string());
}
BENCHMARK(BM_NewUlid);

}  // namespace
}  // namespace kelvanto::base
