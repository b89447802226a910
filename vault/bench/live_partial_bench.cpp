#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSteps = 1000;
constexpr std::size_t kTranscriptBytes = 150 * 1024;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One provisional result of about 150 bytes, so that 1,000 of them make 150 KB.
std::string provisional_result(int step) {
  std::string line = "> [" + std::to_string(step) + "] Speaker " + std::to_string(step % 3) + ": ";
  while (line.size() + 1 < kTranscriptBytes / kSteps) line += "budget ";
  return line;
}

// What the live transcription does with every new result: append it to live.partial, then,
// under the draft's edit lock, rebuild the draft's transcript section from the whole file,
// rewrite the draft note and re-index it.
std::optional<std::string> live_step(Vault& vault, const Draft& draft, LivePartialsWriter& partials,
                                     int step) {
  if (auto appended = append_live_partial_line(partials, provisional_result(step)); !appended)
    return appended.error().message();
  const std::shared_ptr<NoteLock> lock = vault.note_lock(draft.draft_id);
  std::lock_guard guard(*lock);
  auto note = read_note_file(draft.note_path);
  if (!note) return note.error().message();
  const std::string partials_text = read_text(draft.recording_dir / kLivePartialsFileName);
  std::string live;
  for (std::string_view line : provisional_lines(partials_text)) (live += line) += '\n';
  const std::string body = render_note_body(note->body, live, std::nullopt);
  if (auto written = write_note_file(draft.note_path, note->frontmatter, body); !written)
    return written.error().message();
  if (auto indexed = index_note(vault, draft.note_path, note->frontmatter, body, live); !indexed)
    return indexed.error().message();
  return std::nullopt;
}

// A draft whose live transcript grows to 150 KB in 1,000 steps. Reports the whole run, the mean
// step, and the mean of the first and last hundred steps (the cost grows with the transcript).
void BM_LivePartialGrowth(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kelvanto-live-bench-XXXXXX").string();
  const fs::path base = ::mkdtemp(pattern.data());
  bool failed_run = false;
  double all_steps = 0;
  double first_hundred = 0;
  double last_hundred = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(base / "vault");
    auto vault = Vault::open(base / "vault", base / "data");
    if (!vault) {
      state.SkipWithError("vault open failed");
      break;
    }
    auto draft = create_draft(**vault);
    if (!draft) {
      state.SkipWithError("draft creation failed");
      break;
    }
    auto partials = LivePartialsWriter::open(draft->recording_dir / kLivePartialsFileName);
    if (!partials) {
      state.SkipWithError("live partials file could not be opened");
      break;
    }
    state.ResumeTiming();
    for (int step = 0; step < kSteps; ++step) {
      const auto started = std::chrono::steady_clock::now();
      if (const std::optional<std::string> failed = live_step(**vault, *draft, *partials, step)) {
        state.SkipWithError(failed->c_str());
        failed_run = true;
        break;
      }
      const double micros =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
      all_steps += micros;
      if (step < 100) first_hundred += micros;
      if (step >= kSteps - 100) last_hundred += micros;
    }
    if (failed_run) break;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["step_mean_us"] = all_steps / kSteps / runs;
  state.counters["first100_step_us"] = first_hundred / 100 / runs;
  state.counters["last100_step_us"] = last_hundred / 100 / runs;
  fs::remove_all(base);
}
BENCHMARK(BM_LivePartialGrowth)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault::bench
