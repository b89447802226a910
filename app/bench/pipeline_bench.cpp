// The transcription pipeline's costs: the content key over a one-hour recording (against the
// sha256sum program reading the same file in the same run), and a cache-hit transcribe_note
// through the real program's bridge.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/program_harness.hpp"
#include "kelvanto/app/pipeline/transcription_cache.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;

// One hour of 48 kHz stereo noise as FLAC, made once by sox.
struct OneHourFlac {
  // Has to stay above `path`, whose initializer reads it: members are initialized in the order of
  // their declaration.
  testing::TempDir dir;
  fs::path path = dir.path() / "audio.flac";
  OneHourFlac() {
    // Noise compresses poorly, so the file stays large. An hour of silence would shrink to almost
    // nothing and leave little to hash.
    const std::string command =
        "sox -n -r 48000 -c 2 -b 16 '" + path.string() + "' synth 3600 pinknoise vol 0.3 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
  }
};

// Made on the first call and shared after that, so the key and sha256sum benchmarks read the very
// same file.
OneHourFlac& flac() {
  static OneHourFlac instance;
  return instance;
}

void BM_TranscriptionKeyOneHourFlac(benchmark::State& state) {
  // The recording is generated here if it does not exist yet, before the loop, so sox is not part
  // of the timing.
  const auto& path = flac().path;
  const transcriber::ProviderConfig config{{"model", "large-v3-turbo-q5_0"}};
  for (auto _ : state)
    benchmark::DoNotOptimize(pipeline::transcription_cache_key(path, "local-whisper", config));
  // Divides by 1,048,576, so the counter is in binary megabytes.
  state.counters["MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_Sha256sumOneHourFlac(benchmark::State& state) {
  const auto& path = flac().path;
  const std::string command = "sha256sum '" + path.string() + "'";
  for (auto _ : state) {
    // Each iteration pays for a shell and a process start as well as for the hashing.
    FILE* pipe = ::popen(command.c_str(), "r");
    char digest[128];
    // Blocks until the buffer is full or the output ends, and the digest comes first in that
    // output. The pclose that follows waits for the process, so its whole life is timed.
    benchmark::DoNotOptimize(std::fread(digest, 1, sizeof digest, pipe));
    ::pclose(pipe);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

// A program whose one note (ten minutes of 48 kHz stereo) has been transcribed once, so every
// further call is a cache hit.
struct TranscribedNote {
  // Declared before the program so that it is destroyed after it.
  testing::TempDir dir;
  std::unique_ptr<testing::Program> program;
  TranscribedNote() {
    const auto vault = dir.path() / "vault";
    testing::write_file(vault / "meetings/m.md",
                        "---\nid: 01HF7YAT000000000000000001\ntitle: M\nstarted_at: 2026-03-10T14:00:00Z\n"
                        "audio: ./m/audio.flac\n---\n\n");
    // The note names its audio relative to its own folder, so the recording belongs in meetings/m.
    // sox does not create that folder.
    fs::create_directories(vault / "meetings/m");
    const std::string command = "sox -n -r 48000 -c 2 -b 16 '" + (vault / "meetings/m/audio.flac").string() +
                                "' synth 600 pinknoise vol 0.3 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    testing::ProgramEnvironment environment{
        {{"XDG_DATA_HOME", (dir.path() / "data").string()},
         {"KELVANTO_VAULT", vault.string()},
         {"KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL},
         {"KELVANTO_TEST_WHISPER_ENGINE", R"({"segments": [{"text": " hello", "t0": 0, "t1": 80}]})"},
         {"KELVANTO_LOG", "warn"}},
        std::nullopt};
    program = std::make_unique<testing::Program>(environment);
    if (!program->wait_for_bridge()) std::abort();
    // The first call decodes the whole recording; give it time.
    auto http = program->client();
    // 900 seconds, set on this client alone. The benchmark makes its own client, whose calls only
    // have to fetch a cached result.
    http.set_read_timeout(900, 0);
    const auto first = http.Post("/invoke/transcribe_note", {{"Authorization", "Bearer " + program->token()}},
                                 R"({"noteId": "01HF7YAT000000000000000001"})", "application/json");
    // Without a successful first call there would be no cached result, and the benchmark would
    // time full transcriptions, so the run stops here.
    if (!first || first->body.find("\"ok\"") == std::string::npos) std::abort();
  }
  ~TranscribedNote() {
    program->invoke("quit_app");
    program->wait_for_exit();
  }
};

void BM_TranscribeNoteCacheHit(benchmark::State& state) {
  // Built on first entry, ahead of the timed loop. Its constructor already sends an HTTP request,
  // so the statics that the library makes during a first request are complete before this object
  // is. Statics are destroyed in reverse order, so they are still there when the destructor asks
  // the program to quit.
  static TranscribedNote note;
  auto http = note.program->client();
  const httplib::Headers headers{{"Authorization", "Bearer " + note.program->token()}};
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = http.Post("/invoke/transcribe_note", headers,
                                    R"({"noteId": "01HF7YAT000000000000000001"})", "application/json");
    // Taken before the body is searched, so the check does not count.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!response || response->body.find("\"ok\"") == std::string::npos) {
      state.SkipWithError("transcribe_note failed");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  // Leaves early if the very first call failed: the indexes below need at least one sample.
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  // With 100 sorted samples this is index 50, the 51st fastest. The p99 index is 100 * 99 / 100 =
  // 99, which is the slowest call.
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

BENCHMARK(BM_TranscriptionKeyOneHourFlac)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumOneHourFlac)->Iterations(5)->Unit(benchmark::kMillisecond);
// Calls are cheap once the result is cached, so this one can afford 100 iterations, enough for a
// p99, where the hour-long file gets five.
BENCHMARK(BM_TranscribeNoteCacheHit)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::app
