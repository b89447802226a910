#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/sqlite_connection.hpp"
#include "kelvanto/voiceid/error.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"

struct sqlite3_stmt;

namespace kelvanto::voiceid {

template <class T>
using Result = std::expected<T, VoiceIdError>;

// The voice gallery: the read-write connection to gallery.db and the change counter that every
// counting write advances before its SQL runs, so results derived from the gallery can tell
// whether they are still current. Reads take either connection.
class Gallery {
 public:
  // <app data>/voiceid/gallery.db
  static std::filesystem::path database_path(const std::filesystem::path& app_data_dir);

  // Creates the private folder, opens the database, applies the schema and column upgrade and
  // merges same-name voices.
  static Result<Gallery> open(const std::filesystem::path& app_data_dir,
                              base::Clock& clock = base::system_clock());
  // The query-only connection to the same file.
  static Result<base::SqliteConnection> open_reader(const std::filesystem::path& app_data_dir);

  Gallery(Gallery&& other) noexcept;
  Gallery& operator=(Gallery&&) = delete;

  base::SqliteConnection& connection() { return db_; }
  std::uint64_t change_counter() const { return counter_.load(std::memory_order_relaxed); }
  void advance_change_counter() { counter_.fetch_add(1, std::memory_order_relaxed); }

  // Reads.
  static Result<std::vector<SpeakerSummary>> list_speakers(base::SqliteConnection& db);
  static Result<std::optional<SpeakerSummary>> self_speaker(base::SqliteConnection& db);
  static Result<std::vector<GalleryVoice>> load_all(base::SqliteConnection& db);
  static Result<std::vector<VoiceSample>> list_samples(base::SqliteConnection& db, std::int64_t speaker_id);
  static Result<std::optional<ClipData>> sample_clip(base::SqliteConnection& db, std::int64_t sample_id);
  static Result<std::vector<ConsentEvent>> list_consent_events(base::SqliteConnection& db);
  static Result<std::set<std::int64_t>> speakers_with_clips(base::SqliteConnection& db);
  static Result<std::map<std::string, Voiceprint>> note_centroids(base::SqliteConnection& db,
                                                                  std::string_view note_id);
  static Result<std::set<std::pair<std::int64_t, std::int64_t>>> dismissed_pairs(base::SqliteConnection& db);

  // Writes.
  Result<std::int64_t> add_speaker(std::string_view display_name, bool is_self,
                                   std::span<const float> voiceprint,
                                   const std::optional<std::string>& source_note_id, std::int64_t duration_ms,
                                   const std::optional<SampleClip>& clip);
  Result<std::int64_t> add_embedding(std::int64_t speaker_id, std::span<const float> voiceprint,
                                     const std::optional<std::string>& source_note_id,
                                     std::int64_t duration_ms, const std::optional<SampleClip>& clip);
  Result<bool> accumulate_sample(std::int64_t speaker_id, std::span<const float> voiceprint,
                                 const std::string& source_note_id, std::int64_t duration_ms,
                                 const std::optional<SampleClip>& clip, ConsentBasis basis);
  // A live correction's consented sample as the voice's one sample from the note: the first
  // stored sample from the note is replaced (the others from it deleted), or a new one added, in
  // one transaction, with a "correction_opt_in" consent event. Nothing happens for a deleted
  // voice, for one backed by 8 samples from elsewhere and none from the note, or when the note's
  // one sample already holds exactly this. True when a sample was stored.
  Result<bool> finalize_correction_sample(std::int64_t speaker_id, std::string_view note_id,
                                          std::span<const float> centroid, std::int64_t speech_ms);
  Result<void> record_consent_event(std::int64_t speaker_id, ConsentBasis basis,
                                    const std::optional<std::string>& source_note_id,
                                    std::int64_t duration_ms);
  Result<void> merge_speakers(std::int64_t primary, std::span<const std::int64_t> others);
  Result<std::size_t> merge_same_name_voices();
  Result<void> replace_voiceprint(std::int64_t speaker_id, std::span<const ReenrollSample> samples);
  Result<void> rename_speaker(std::int64_t speaker_id, std::string_view display_name);
  Result<void> set_self(std::int64_t speaker_id);
  Result<void> delete_speaker(std::int64_t speaker_id);
  Result<std::int64_t> delete_note_samples(std::int64_t speaker_id, std::string_view note_id);
  Result<void> upsert_note_centroid(std::string_view note_id, std::string_view slot,
                                    std::span<const float> voiceprint);
  Result<bool> delete_note_centroid(std::string_view note_id, std::string_view slot);
  Result<void> dismiss_consolidation(std::int64_t a, std::int64_t b);

  // (merged-away id, surviving id) of every merge committed since the last call, so callers can
  // point what still names a merged-away voice at its survivor.
  std::vector<std::pair<std::int64_t, std::int64_t>> take_merged_pairs();

 private:
  Gallery(base::SqliteConnection db, base::Clock& clock) : db_(std::move(db)), clock_(&clock) {}
  std::string timestamp();
  // The sample and its consent event, stored together or not at all.
  Result<std::int64_t> add_sample_with_consent(std::int64_t speaker_id, std::span<const float> voiceprint,
                                               const std::optional<std::string>& source_note_id,
                                               std::int64_t duration_ms,
                                               const std::optional<SampleClip>& clip, ConsentBasis basis);

  base::SqliteConnection db_;
  base::Clock* clock_;
  std::atomic<std::uint64_t> counter_{0};
  std::vector<std::pair<std::int64_t, std::int64_t>> merged_pairs_;
};

// Maps one row of "SELECT id, embedding, duration_ms, audio_clip, clip_codec, source_start_ms,
// source_end_ms FROM speaker_embeddings WHERE speaker_id = ?1 AND source_note_id = ?2 ORDER BY id".
// `row` is the prepared statement, positioned on a row.
StoredSample read_embedding_row(sqlite3_stmt* row);
// That statement's rows for one voice and note.
Result<std::vector<StoredSample>> read_note_samples(base::SqliteConnection& db, std::int64_t speaker_id,
                                                    std::string_view note_id);

}  // namespace kelvanto::voiceid
