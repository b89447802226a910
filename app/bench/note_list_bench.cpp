// The reply of list_notes and search_notes over a 10,000-note index: the index read, the compact
// summary array and its hand-over as a JSON reply value; and the list's reply text as it is now
// written, straight from the query.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;

// Times listing and searching on one index that is filled on first use and only read afterwards,
// so the benchmarks can run in any order. Two of them take rows from the index and pass them
// through reply_of, which renders them as JSON text and parses that text into a value. The third
// has the index append the text itself and so skips both the rows and the parse. Each one checks
// its result inside the loop, so a failed or short reply is reported as an error and not as a fast
// time.
constexpr int kNotes = 10'000;

// Index rows only (no note files): the two commands answer from the index alone.
class IndexOnlyVault {
 public:
  static IndexOnlyVault& shared() {
    static IndexOnlyVault vault;
    return vault;
  }
  vault::Vault& get() { return *vault_; }

 private:
  IndexOnlyVault() {
    std::string pattern = (fs::temp_directory_path() / "kelvanto-note-list-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    auto opened = vault::Vault::open(base_ / "vault", base_ / "data");
    if (!opened) throw std::runtime_error(opened.error().message());
    vault_ = *opened;
    // Held until the constructor returns, so all the inserts run under a single lock. The
    // benchmarks take the lock again for themselves.
    vault::LockedIndex index = vault_->lock_index();
    for (int n = 0; n < kNotes; ++n) {
      vault::NoteIndexEntry entry;
      entry.id = "01JBENCH" + std::to_string(1'000'000 + n);
      entry.rel_path = "meetings/2025/03/2025-03-05T1407-meeting-" + std::to_string(n) + ".md";
      entry.title = "Meeting " + std::to_string(n);
      entry.started_at = base::format_rfc3339({1'700'000'000 + n * 3600LL, 0}, base::UtcSuffix::plus_zero);
      entry.duration_seconds = 1800;
      entry.audio_rel = "./2025-03-05T1407-meeting-" + std::to_string(n) + "/audio.flac";
      entry.transcript_rel = "./2025-03-05T1407-meeting-" + std::to_string(n) + "/transcript.json";
      // Every tenth note mentions the budget, which gives 1,000 matches for the search benchmark,
      // far more than the 50 it asks for. No other field holds that word.
      entry.indexed_body = n % 10 == 0 ? "We talked about the budget for the offsite." : "Weekly sync notes.";
      entry.transcript_text = "hello world";
      entry.summary_line = "A short summary of the meeting.";
      entry.participants = {"Ana Lima", "Bo Chen", "Chris Doe"};
      entry.tags = {"weekly", "team"};
      entry.speaker_count = 3;
      if (auto upserted = index->upsert_note(entry); !upserted)
        throw std::runtime_error(upserted.error().message());
    }
  }
  // Runs at program exit, since the instance is a function-local static. The folder goes first and
  // vault_ is released after it, because members are destroyed after the destructor body.
  ~IndexOnlyVault() { fs::remove_all(base_); }

  fs::path base_;
  std::shared_ptr<vault::Vault> vault_;
};

// Takes the rows by value so that they can be moved on without a copy. The converter expects a
// plain string as its error type, so a vault error is reduced to its message first.
nlohmann::ordered_json reply_of(std::expected<std::vector<vault::NoteRow>, vault::VaultError> rows) {
  const auto text = vault::note_summaries_to_json(
      rows ? std::expected<std::vector<vault::NoteRow>, std::string>(std::move(*rows))
           : std::unexpected(rows.error().message()));
  return nlohmann::ordered_json::parse(*text);
}

void BM_ListNotesReply(benchmark::State& bench) {
  vault::Vault& vault = IndexOnlyVault::shared().get();
  for (auto _ : bench) {
    // The temporary from lock_index is gone once the lambda returns, so the rendering and parsing
    // below run without the index lock.
    auto rows = [&] { return vault.lock_index()->list_notes(); }();
    auto reply = reply_of(std::move(rows));
    if (reply.size() != kNotes) bench.SkipWithError("short listing");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListNotesReply)->Unit(benchmark::kMillisecond);

// What `list_notes` does now: the reply text written straight from the query, under the index mutex.
void BM_ListNotesText(benchmark::State& bench) {
  vault::Vault& vault = IndexOnlyVault::shared().get();
  for (auto _ : bench) {
    // A new string for each iteration, because the call appends: a reused one would grow by a
    // whole listing each time.
    std::string reply;
    if (!vault.lock_index()->append_note_summaries(reply)) bench.SkipWithError("no listing");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListNotesText)->Unit(benchmark::kMillisecond);

void BM_SearchNotesReply(benchmark::State& bench) {
  vault::Vault& vault = IndexOnlyVault::shared().get();
  for (auto _ : bench) {
    auto reply = reply_of(vault::VaultIndex::search(vault, "budget", 50));
    // The reply must hit the limit exactly. Lowering the number of matching notes below 50 would
    // make this fail.
    if (reply.size() != 50) bench.SkipWithError("short search");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SearchNotesReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::app
