/*
 * Moves voice vectors out of the notes' side files into the gallery and rewrites those files
 * without them. Each listed note whose files still contain the "centroid" key is handled under its
 * own lock. Speakers and corrections are rewritten only after their vectors are stored, while the
 * cache is just rewritten. A file whose lifting failed keeps its key, which is how a later run
 * finds it again.
 */
#include "kelvanto/app/pipeline/legacy_vector_migration.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "kelvanto/app/pipeline/enrichment_cache.hpp"
#include "kelvanto/app/pipeline/side_files.hpp"
#include "kelvanto/app/pipeline/speakers.hpp"
#include "kelvanto/app/startup_sweep.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/corrections.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kTarget = "kelvanto_lib::commands";
// The key with its quotes: what a file still holding vectors contains.
constexpr std::string_view kMarker = "\"centroid\"";

// Running totals for the closing log line: vectors stored in the gallery, and files rewritten with
// success.
struct Counters {
  std::uint64_t lifted = 0;
  std::uint64_t scrubbed = 0;
};

struct NoteFiles {
  fs::path folder;
  fs::path speakers;
  fs::path corrections;
  fs::path cache;
};

// A missing or unreadable file holds nothing.
bool holds_marker(const fs::path& path) {
  const auto text = base::read_whole_file(path);
  return text && text->find(kMarker) != std::string::npos;
}

struct LegacyVector {
  std::uint64_t cluster = 0;
  voiceid::Voiceprint values;
};

// A participant's cluster (a non-negative integer) and the numbers of its "centroid" array;
// none when either is missing or the array holds no number.
std::optional<LegacyVector> legacy_vector(const json::Value& participant) {
  const auto* cluster = participant.find("cluster");
  const auto* centroid = participant.find("centroid");
  if (!cluster || cluster->kind() != json::Kind::u64 || !centroid || !centroid->is_array())
    return std::nullopt;
  LegacyVector vector{cluster->as_u64(), {}};
  for (const auto& item : centroid->as_array()) {
    // Items that are not numbers, or that do not decode, are dropped without rejecting the vector.
    // An array of "x" and 0.5 gives a vector of one value, so the result can be shorter than the
    // array.
    if (!item.is_number()) continue;
    if (auto value = json::decode_f32(item)) vector.values.push_back(*value);
  }
  if (vector.values.empty()) return std::nullopt;
  return vector;
}

// Rewrites the file from its record, which keeps no vectors. A file the record cannot read
// stays as it is.
void scrub_speakers(const fs::path& path, Counters& counters) {
  auto record = voiceid::read_speakers_sidecar(path);
  // Two cases end here: the read failed, or it succeeded but gave no record. Either way there is
  // nothing to write back.
  if (!record || !*record) return;
  if (voiceid::write_speakers_sidecar((*record)->participants, path)) ++counters.scrubbed;
}

// Works on the raw JSON because the speakers record drops vectors on reading. Cluster 3 of a note
// is stored in the slot "c3". Participants without a usable vector are passed over and do not hold
// back the rewrite.
void migrate_speakers(voiceid::Gallery& gallery, const std::string& note_id, const fs::path& path,
                      Counters& counters) {
  const auto text = base::read_whole_file(path);
  if (!text || text->find(kMarker) == std::string::npos) return;
  const auto document = json::parse(*text);
  if (!document) {
    base::log::warn(kTarget, "KVT-1610 migration: unparseable speakers.json at {}; skipped", path.string());
    return;
  }
  bool lifted_any = false;
  bool failed = false;
  if (const auto* participants = document->find("participants"); participants && participants->is_array()) {
    for (const auto& participant : participants->as_array()) {
      const auto vector = legacy_vector(participant);
      if (!vector) continue;
      if (auto stored =
              gallery.upsert_note_centroid(note_id, "c" + std::to_string(vector->cluster), vector->values)) {
        ++counters.lifted;
        lifted_any = true;
      } else {
        base::log::warn(kTarget, "KVT-1610 migration: lifting {} c{} failed: {}", note_id, vector->cluster,
                        stored.error().message());
        failed = true;
      }
    }
  }
  // One failed store keeps the whole file, including vectors that did get in. Those are stored
  // again under the same slots on a retry, which the upsert allows. The rewrite also runs when
  // nothing was lifted, for example when the arrays held no numbers.
  if (!failed) {
    scrub_speakers(path, counters);
  } else if (lifted_any) {
    base::log::warn(kTarget, "KVT-1610 migration: {} partially lifted; leaving speakers.json for a retry",
                    note_id);
  }
}

// Only a list that parsed is written back: a damaged file keeps what it holds.
void migrate_corrections(voiceid::Gallery& gallery, const std::string& note_id, const NoteFiles& files,
                         Counters& counters) {
  if (!holds_marker(files.corrections)) return;
  auto corrections = voiceid::load_corrections_strict(files.folder);
  if (!corrections) {
    base::log::warn(kTarget, "KVT-1610 migration: unreadable corrections.json in {}: {}",
                    files.folder.string(), corrections.error().message());
    return;
  }
  bool failed = false;
  for (const auto& correction : *corrections) {
    // The live speaker's number names both slots: speaker 7 uses "lc7" for the correction's own
    // vector and "le7" for its enroll sample, so the two do not overwrite each other.
    const auto speaker = std::to_string(correction.live_speaker);
    if (!correction.centroid.empty()) {
      if (auto stored = gallery.upsert_note_centroid(note_id, "lc" + speaker, correction.centroid)) {
        ++counters.lifted;
      } else {
        base::log::warn(kTarget, "KVT-1610 migration: lifting correction band failed: {}",
                        stored.error().message());
        failed = true;
      }
    }
    if (correction.enroll_sample && !correction.enroll_sample->centroid.empty()) {
      if (auto stored =
              gallery.upsert_note_centroid(note_id, "le" + speaker, correction.enroll_sample->centroid)) {
        ++counters.lifted;
      } else {
        base::log::warn(kTarget, "KVT-1610 migration: lifting enroll sample failed: {}",
                        stored.error().message());
        failed = true;
      }
    }
  }
  // Clearing waits for a second loop because only now is it known that every vector was stored.
  // After a failure the file is not touched, and the stores that succeeded are repeated next time.
  if (failed) return;
  for (auto& correction : *corrections) {
    correction.centroid.clear();
    if (correction.enroll_sample) correction.enroll_sample->centroid.clear();
  }
  if (voiceid::save_corrections(files.folder, *corrections)) ++counters.scrubbed;
}

// Nothing is lifted from the cache: its vectors are rebuilt by the next pass anyway.
void scrub_enrichment_cache(const fs::path& path, Counters& counters) {
  if (!holds_marker(path)) return;
  const auto cache = read_enrichment_cache(path);
  if (!cache) return;
  if (write_enrichment_cache(*cache, path)) ++counters.scrubbed;
}

void migrate_note(AppState& state, const std::string& note_id, const NoteFiles& files, Counters& counters) {
  // Lock order: the side file's lock, then the gallery's.
  const auto side_lock = note_lock(state, files.speakers);
  std::lock_guard note(*side_lock);
  {
    std::lock_guard gallery_lock(state.gallery_writer->mutex);
    // Without an open gallery the speakers and corrections files are left alone, since rewriting
    // them would lose vectors stored nowhere else. The cache below is still rewritten.
    if (auto& gallery = state.gallery_writer->value) {
      migrate_speakers(*gallery, note_id, files.speakers, counters);
      migrate_corrections(*gallery, note_id, files, counters);
    }
  }
  scrub_enrichment_cache(files.cache, counters);
}

}  // namespace

void speakers_gallery_migration(AppState& state) {
  const auto vault = state.current_vault.read();
  if (!vault) return;
  std::vector<vault::NoteRow> rows;
  {
    // The index is held only while the rows are listed. They are moved out of this block so that
    // the slow file work runs without it.
    auto index = vault->lock_index();
    auto listed = index->list_notes();
    if (!listed) {
      base::log::warn(kTarget, "KVT-1610 migration: could not list notes: {}", listed.error().message());
      return;
    }
    rows = std::move(*listed);
  }
  Counters counters;
  // Newest first, as the index lists them.
  for (const auto& row : rows) {
    const auto transcript = note_transcript_path(vault->root(), row);
    if (!transcript) continue;
    NoteFiles files{transcript->parent_path(), {}, {}, {}};
    files.speakers = files.folder / voiceid::kSpeakersSidecarName;
    files.corrections = voiceid::corrections_path(files.folder);
    files.cache = files.folder / kEnrichmentCacheName;
    // A quick filter taken without the note's lock. Each step looks for the key again once the
    // lock is held, so a file rewritten in between is simply passed over.
    if (!holds_marker(files.speakers) && !holds_marker(files.corrections) && !holds_marker(files.cache))
      continue;
    migrate_note(state, row.id, files, counters);
  }
  if (counters.lifted > 0 || counters.scrubbed > 0) {
    base::log::info(
        kTarget,
        "KVT-1610 migration: lifted {} legacy centroid(s) into the gallery, scrubbed {} vault file(s)",
        counters.lifted, counters.scrubbed);
  }
}

void start_speakers_gallery_migration(const shell::AppHandle& app) {
  if (auto started = start_startup_sweep(app, speakers_gallery_migration); !started)
    base::log::warn(kTarget, "KVT-1610 migration: could not start ({})", started.error());
}

}  // namespace kelvanto::app::pipeline
