// The start-up scan of the old-voice-vector migration over 5,000 notes that hold none: the index
// listing and, per note, the speakers side file, the enrichment cache and (every tenth note) the
// live corrections read and searched for the key. Nothing is written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment_cache.hpp"
#include "kelvanto/app/pipeline/legacy_vector_migration.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/voiceid/corrections.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;

// Times the migration pass on a vault that is built on first use and then shared. The constructor
// opens the vault and the voice gallery on one data folder, renders each kind of side file once,
// writes an index row and the files for each note, and makes the vault current in the application
// state last. The benchmark then repeats the pass on that state with no reset in between, so each
// iteration relies on the one before having left the files as they were.
constexpr int kNotes = 5'000;

// An output stream does not create missing folders, so they are made first. The temporary stream
// is closed at the end of its statement, so the text is on file when this returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Labels count from one while clusters count from zero: cluster 0 is "Speaker 1".
voiceid::Participant participant(std::uint32_t cluster) {
  voiceid::Participant p;
  p.cluster = cluster;
  p.label = "Speaker " + std::to_string(cluster + 1);
  p.samples_ms = {{0, 4000}, {60'000, 64'000}, {120'000, 124'000}};
  p.total_speech_ms = 600'000;
  return p;
}

// Three participants (about 2 KB) and a cache of 200 segments (about 40 KB) per note.
class CleanVault {
 public:
  static CleanVault& shared() {
    static CleanVault vault;
    return vault;
  }
  AppState& state() { return state_; }

 private:
  CleanVault() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string.
    std::string pattern = (fs::temp_directory_path() / "kelvanto-migration-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    auto opened = vault::Vault::open(base_ / "vault", base_ / "data");
    if (!opened) throw std::runtime_error(opened.error().message());
    auto gallery = voiceid::Gallery::open(base_ / "data");
    if (!gallery) throw std::runtime_error(gallery.error().message());
    state_.gallery_writer->value.emplace(std::move(*gallery));

    const std::vector<voiceid::Participant> people = {participant(0), participant(1), participant(2)};
    pipeline::EnrichmentCache cache{std::string(64, 'a'), {}, voiceid::NoteSpeakers{people}, std::nullopt};
    for (int s = 0; s < 200; ++s) {
      vault::TranscriptSegment segment;
      segment.id = "seg-" + std::to_string(s);
      // Segments start 3 s apart and last 2.5 s, which leaves gaps of 500 ms. The last one, s =
      // 199, runs from 597,000 to 599,500 ms, just under ten minutes.
      segment.start_ms = s * 3000;
      segment.end_ms = s * 3000 + 2500;
      segment.text = "We went over the budget for the offsite and the plan for next week.";
      segment.speaker = "Speaker " + std::to_string(s % 3 + 1);
      cache.segments.push_back(segment);
    }
    // All notes hold the same content, so the texts are rendered once here and only written inside
    // the loop.
    const auto speakers_text = *voiceid::serialize_speakers(people);
    const auto cache_text = *pipeline::serialize_enrichment_cache(cache);
    const std::vector<voiceid::LiveCorrection> corrections = {
        {1, {}, {{0, 4000}}, std::nullopt, "Ana", std::nullopt}};
    const auto corrections_text = voiceid::serialize_corrections(corrections);

    for (int n = 0; n < kNotes; ++n) {
      const std::string name = "2025-03-05T1407-meeting-" + std::to_string(n);
      vault::NoteIndexEntry entry;
      // Adding to 1,000,000 keeps the ids equally long, from 01JBENCH1000000 to 01JBENCH1004999,
      // so their text order is also their number order.
      entry.id = "01JBENCH" + std::to_string(1'000'000 + n);
      entry.rel_path = "meetings/" + name + ".md";
      entry.title = "Meeting " + std::to_string(n);
      entry.started_at = base::format_rfc3339({1'700'000'000 + n * 3600LL, 0}, base::UtcSuffix::plus_zero);
      entry.transcript_rel = "./" + name + "/transcript.json";
      // The temporary from lock_index ends with this initializer, so the index is not held while
      // the side files are written.
      if (auto upserted = (*opened)->lock_index()->upsert_note(entry); !upserted)
        throw std::runtime_error(upserted.error().message());
      const auto folder = base_ / "vault" / "meetings" / name;
      write(folder / "speakers.json", speakers_text);
      write(folder / "enrichment-cache.json", cache_text);
      // Notes 0, 10, 20 and so on to 4,990 get corrections, 500 in all.
      if (n % 10 == 0) write(folder / "corrections.json", corrections_text);
    }
    state_.current_vault.replace(*opened);
  }
  ~CleanVault() { fs::remove_all(base_); }

  fs::path base_;
  AppState state_;
};

void BM_MigrationScanClean5000(benchmark::State& bench) {
  AppState& state = CleanVault::shared().state();
  for (auto _ : bench) pipeline::speakers_gallery_migration(state);
}
BENCHMARK(BM_MigrationScanClean5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvanto::app
