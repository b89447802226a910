/*
 * Times reading and emitting a YAML note header, once with no action items and once with 300. Both
 * benchmarks get their text from header_text, and the emitting one parses it a single time before
 * its loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "kelvanto/base/yaml.hpp"

namespace {

using kelvanto::base::yaml::emit;
using kelvanto::base::yaml::parse;

// A note header of the usual size, with a few hundred action items in an extra key.
std::string header_text(int items) {
  std::string text =
      "schema_version: 2\nid: 01J0000000000000000000000A\ntitle: Weekly sync\n"
      "started_at: 2024-05-01T10:00:00Z\nparticipants:\n- Ana\n- Bo\ntags: []\napp:\n  version: 0.1.0\n"
      "action_items:\n";
  for (int i = 0; i < items; ++i) {
    // The modulo keeps the suffix at three digits, 100 to 999, so every id has the same length;
    // ids repeat only from i = 900 on. The text is single-quoted because ": " and " #" would
    // otherwise be read as a mapping and a comment.
    text += "- id: 01J00000000000000000000" + std::to_string(100 + i % 900) +
            "\n  text: 'Follow up: send the notes #" + std::to_string(i) +
            "'\n  status: todo\n  source: manual\n";
  }
  return text;
}

void BM_ParseHeader(benchmark::State& state) {
  std::string text = header_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHeader)->Arg(0)->Arg(300);

void BM_EmitHeader(benchmark::State& state) {
  std::string text = header_text(static_cast<int>(state.range(0)));
  // The node is dereferenced in the loop, so header_text must stay valid input for parse.
  auto node = parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(emit(*node));
  // The rate counts the bytes of the source text, not those emit produces.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EmitHeader)->Arg(0)->Arg(300);

}  // namespace
