/*
 * Changes the stored speakers, voice samples, note centroids, consent events and dismissed pairs
 * through SQLite statements. Values are bound in small lambdas that the run and query_count
 * helpers execute, and a database failure comes back as an error value. Adding a sample goes from
 * add_speaker or accumulate_sample to add_sample_with_consent, which puts the sample and its
 * consent event in one savepoint. Larger edits such as merging or re-enrolling use
 * in_transaction_block, which opens its own transaction and so fails inside one that is already
 * open. Merges also queue id pairs in merged_pairs_ until take_merged_pairs collects them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/voiceid/display_name.hpp"
#include "kelvanto/voiceid/gallery.hpp"
#include "statement.hpp"

namespace kelvanto::voiceid {
namespace {

// Parameters 6 to 9 are the clip columns in the order bind_clip writes them, so changing the
// column order here means changing bind_clip as well.
constexpr std::string_view kInsertSample =
    "INSERT INTO speaker_embeddings (speaker_id, embedding, source_note_id, duration_ms, created_at, "
    "audio_clip, "
    "clip_codec, source_start_ms, source_end_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

VoiceIdError db_error(const base::SqliteError& error) {
  return VoiceIdError::database(error);
}

VoiceIdError no_speaker(std::int64_t id) {
  return VoiceIdError::voice_id(fmt::format("no speaker with id {}", id));
}

// Prepares, binds and runs one statement without rows.
template <class Bind>
Result<void> run(base::SqliteConnection& db, std::string_view sql, Bind bind) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(db_error(statement.error()));
  bind(*statement);
  if (auto done = statement->run(); !done) return std::unexpected(db_error(done.error()));
  return {};
}

// The first column of the first row, as an integer.
template <class Bind>
Result<std::int64_t> query_count(base::SqliteConnection& db, std::string_view sql, Bind bind) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(db_error(statement.error()));
  bind(*statement);
  auto row = statement->step();
  if (!row) return std::unexpected(db_error(row.error()));
  // No row counts as zero, so callers need to handle only a number or a database error.
  return *row ? statement->integer(0) : 0;
}

// Fills four consecutive parameters starting at first: audio, codec, start and end. They are bound
// together or set to NULL together, so a row never holds half a clip. With first = 6 it covers ?6
// to ?9.
void bind_clip(Statement& s, int first, const std::optional<SampleClip>& clip) {
  if (clip) {
    s.bind_blob(first, std::string_view(clip->audio)).bind(first + 1, std::string_view(clip->codec));
    s.bind(first + 2, clip->start_ms).bind(first + 3, clip->end_ms);
  } else {
    for (int i = 0; i < 4; ++i) s.bind_null(first + i);
  }
}

// Runs `body` between "BEGIN DEFERRED" and "COMMIT"; rolls back on any failure.
template <class Body>
Result<void> in_transaction_block(base::SqliteConnection& db, Body body) {
  // SQLite refuses BEGIN while a transaction is open, so callers must not nest these blocks.
  // Returning here also skips the ROLLBACK below, which would otherwise undo a transaction this
  // function did not start.
  if (auto begun = db.execute("BEGIN DEFERRED"); !begun) return std::unexpected(db_error(begun.error()));
  Result<void> result = body();
  if (result) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open. Turning it
    // into an error result sends it through the same rollback as a failed body.
    if (auto committed = db.execute("COMMIT"); !committed)
      result = std::unexpected(db_error(committed.error()));
  }
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, hence
  // the check. The outcome of the rollback is dropped so that the caller sees the first error.
  if (!result && in_transaction(db)) (void)db.execute("ROLLBACK");
  return result;
}

// The voice that survives a merge: the most samples, then the lowest id.
const SpeakerSummary& busiest(const std::vector<const SpeakerSummary*>& group) {
  // The comparison treats more samples as smaller, so min_element finds the largest count. With
  // counts 3, 5 and 5 for ids 2, 7 and 4 the result is id 4. The group must not be empty, because
  // the end iterator would be dereferenced.
  return **std::min_element(group.begin(), group.end(), [](const SpeakerSummary* a, const SpeakerSummary* b) {
    if (a->sample_count != b->sample_count) return a->sample_count > b->sample_count;
    return a->id < b->id;
  });
}

}  // namespace

// Reads the injected clock in UTC and formats it as text. Writers take the value once per
// operation, so the rows changed together carry the same time.
std::string Gallery::timestamp() {
  return base::format_rfc3339(clock_->now_utc(), base::UtcSuffix::plus_zero);
}

// Inserts one sample row, marks the speaker as updated and returns the new row id. It opens no
// transaction of its own: add_sample_with_consent supplies the savepoint that undoes the insert if
// the second statement fails.
Result<std::int64_t> Gallery::add_embedding(std::int64_t speaker_id, std::span<const float> voiceprint,
                                            const std::optional<std::string>& source_note_id,
                                            std::int64_t duration_ms, const std::optional<SampleClip>& clip) {
  advance_change_counter();
  const std::string now = timestamp();
  auto inserted = run(db_, kInsertSample, [&](Statement& s) {
    s.bind(1, speaker_id).bind_blob(2, std::string_view(encode_voiceprint(voiceprint)));
    s.bind(3, source_note_id).bind(4, duration_ms).bind(5, std::string_view(now));
    bind_clip(s, 6, clip);
  });
  if (!inserted) return std::unexpected(inserted.error());
  // Read straight after the insert, because the connection remembers just its latest inserted row
  // and a later insert would replace the id.
  const std::int64_t sample_id = last_insert_rowid(db_);
  auto touched = run(db_, "UPDATE speakers SET updated_at = ?1 WHERE id = ?2",
                     [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, speaker_id); });
  if (!touched) return std::unexpected(touched.error());
  return sample_id;
}

// Copies the speaker's current name and self flag into the event instead of relying on the id
// alone, so the event still tells whose voice it was after a rename, merge or deletion. The caller
// must therefore write the speaker row first.
Result<void> Gallery::record_consent_event(std::int64_t speaker_id, ConsentBasis basis,
                                           const std::optional<std::string>& source_note_id,
                                           std::int64_t duration_ms) {
  auto statement = Statement::prepare(db_, "SELECT display_name, is_self FROM speakers WHERE id = ?1");
  if (!statement) return std::unexpected(db_error(statement.error()));
  statement->bind(1, speaker_id);
  auto row = statement->step();
  if (!row) return std::unexpected(db_error(row.error()));
  // A missing speaker does not stop the event: it is stored under a placeholder name with the self
  // flag off. The columns are read only when step produced a row.
  std::string name = *row ? statement->text(0) : "(unknown)";
  const bool is_self = *row && statement->integer(1) != 0;
  const std::string now = timestamp();
  return run(
      db_,
      "INSERT INTO consent_events (speaker_id, display_name, basis, is_self, source_note_id, duration_ms, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      [&](Statement& s) {
        s.bind(1, speaker_id).bind(2, std::string_view(name)).bind(3, basis_text(basis));
        s.bind(4, std::int64_t{is_self ? 1 : 0}).bind(5, source_note_id).bind(6, duration_ms);
        s.bind(7, std::string_view(now));
      });
}

// Uses a savepoint instead of BEGIN, so it works both on its own and inside a transaction the
// caller already holds. It returns the id of the new sample once both rows are in place.
Result<std::int64_t> Gallery::add_sample_with_consent(std::int64_t speaker_id,
                                                      std::span<const float> voiceprint,
                                                      const std::optional<std::string>& source_note_id,
                                                      std::int64_t duration_ms,
                                                      const std::optional<SampleClip>& clip,
                                                      ConsentBasis basis) {
  // A stored sample without its consent event would make the consent record lie.
  if (auto begun = db_.execute("SAVEPOINT voice_sample"); !begun)
    return std::unexpected(db_error(begun.error()));
  auto sample = add_embedding(speaker_id, voiceprint, source_note_id, duration_ms, clip);
  // When the sample failed, no consent event is attempted and its error is carried over, so the
  // single check below covers both steps.
  Result<void> consent = sample ? record_consent_event(speaker_id, basis, source_note_id, duration_ms)
                                : Result<void>(std::unexpected(sample.error()));
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to remove
  // it. Without that, the connection would stay inside a transaction and a later BEGIN would fail.
  if (!consent) {
    (void)db_.execute("ROLLBACK TO voice_sample");
    (void)db_.execute("RELEASE voice_sample");
    return std::unexpected(consent.error());
  }
  // Releasing the outermost savepoint is what commits, so it can fail like a COMMIT. The sample id
  // is returned only after it succeeds.
  if (auto released = db_.execute("RELEASE voice_sample"); !released) {
    (void)db_.execute("ROLLBACK TO voice_sample");
    (void)db_.execute("RELEASE voice_sample");
    return std::unexpected(db_error(released.error()));
  }
  return sample;
}

// Enrolls a voice under a name and returns the speaker id, not the sample id. If speakers with the
// same normalized name exist, they are merged into one and the sample goes there; otherwise a new
// speaker is created. The is_self argument is used only for a new row.
Result<std::int64_t> Gallery::add_speaker(std::string_view display_name, bool is_self,
                                          std::span<const float> voiceprint,
                                          const std::optional<std::string>& source_note_id,
                                          std::int64_t duration_ms, const std::optional<SampleClip>& clip) {
  const std::string wanted = normalize_display_name(display_name);
  auto speakers = list_speakers(db_);
  if (!speakers) return std::unexpected(speakers.error());
  std::vector<const SpeakerSummary*> matching;
  for (const auto& speaker : *speakers) {
    // Both sides are normalized for the comparison, while a new row stores the name exactly as it
    // was passed in. The collected pointers refer into the list loaded above, which must stay
    // unchanged while they are used.
    if (normalize_display_name(speaker.display_name) == wanted) matching.push_back(&speaker);
  }
  std::int64_t speaker_id = 0;
  if (!matching.empty()) {
    const SpeakerSummary& primary = busiest(matching);
    std::vector<std::int64_t> others;
    for (const auto* speaker : matching) {
      if (speaker->id != primary.id) others.push_back(speaker->id);
    }
    if (!others.empty()) {
      // Merging comes before the new sample is added, so the sample lands on the surviving id.
      // Three matches with ids 3, 5 and 8, where 5 has the most samples, leave speaker 5 holding
      // the samples of all three.
      if (auto merged = merge_speakers(primary.id, others); !merged) return std::unexpected(merged.error());
    }
    speaker_id = primary.id;
  } else {
    advance_change_counter();
    const std::string now = timestamp();
    auto inserted = run(
        db_, "INSERT INTO speakers (display_name, is_self, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
        [&](Statement& s) {
          s.bind(1, display_name).bind(2, std::int64_t{is_self ? 1 : 0}).bind(3, std::string_view(now));
        });
    if (!inserted) return std::unexpected(inserted.error());
    // Must be read before the sample is added, since that inserts rows of its own and changes the
    // last row id.
    speaker_id = last_insert_rowid(db_);
  }
  auto sample = add_sample_with_consent(speaker_id, voiceprint, source_note_id, duration_ms, clip,
                                        ConsentBasis::enrollment);
  if (!sample) return std::unexpected(sample.error());
  return speaker_id;
}

// Adds a sample from a note unless the speaker already has one from that note or has reached the
// limit. False means nothing was stored and is not an error; true means both the sample and its
// consent event were written.
Result<bool> Gallery::accumulate_sample(std::int64_t speaker_id, std::span<const float> voiceprint,
                                        const std::string& source_note_id, std::int64_t duration_ms,
                                        const std::optional<SampleClip>& clip, ConsentBasis basis) {
  auto from_note = query_count(
      db_, "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1 AND source_note_id = ?2",
      [&](Statement& s) { s.bind(1, speaker_id).bind(2, std::string_view(source_note_id)); });
  if (!from_note) return std::unexpected(from_note.error());
  if (*from_note > 0) return false;
  auto total = query_count(db_, "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1",
                           [&](Statement& s) { s.bind(1, speaker_id); });
  if (!total) return std::unexpected(total.error());
  // Caps automatic growth at eight samples: with seven stored the eighth is added, with eight
  // stored the call returns false.
  if (*total > 7) return false;
  auto sample = add_sample_with_consent(speaker_id, voiceprint, source_note_id, duration_ms, clip, basis);
  if (!sample) return std::unexpected(sample.error());
  return true;
}

// Leaves the speaker with a single sample for the note, built from the corrected centroid. An
// existing row is rewritten in place and extra rows from the same note are removed; without one, a
// row is inserted. False means the speaker is unknown, the limit is reached or nothing would
// change.
Result<bool> Gallery::finalize_correction_sample(std::int64_t speaker_id, std::string_view note_id,
                                                 std::span<const float> centroid, std::int64_t speech_ms) {
  auto exists = query_count(db_, "SELECT COUNT(*) FROM speakers WHERE id = ?1",
                            [&](Statement& s) { s.bind(1, speaker_id); });
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return false;
  auto from_note = read_note_samples(db_, speaker_id, note_id);
  if (!from_note) return std::unexpected(from_note.error());
  // Counts samples that do not come from this note. The IS NULL test is needed because comparing
  // NULL with <> is never true in SQL, so samples without a note would otherwise go uncounted.
  auto elsewhere = query_count(
      db_,
      "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1 AND (source_note_id IS NULL OR "
      "source_note_id <> ?2)",
      [&](Statement& s) { s.bind(1, speaker_id).bind(2, note_id); });
  if (!elsewhere) return std::unexpected(elsewhere.error());
  // The limit of eight blocks only a new row. A speaker with eight samples elsewhere and one from
  // this note can still have that one rewritten, because the total does not grow.
  if (*elsewhere >= 8 && from_note->empty()) return false;
  const std::string embedding = encode_voiceprint(centroid);
  // Repeating the same correction is recognized by identical encoded bytes, the same duration and
  // no clip data. It then returns before the change counter moves or a second consent event is
  // written. Two or more rows always go on, so that they are reduced to one.
  if (from_note->size() == 1) {
    const StoredSample& only = from_note->front();
    if (only.embedding == embedding && only.duration_ms == speech_ms && !only.audio_clip &&
        !only.clip_codec && !only.source_start_ms && !only.source_end_ms)
      return false;
  }
  advance_change_counter();
  const std::string now = timestamp();
  auto stored = in_transaction_block(db_, [&]() -> Result<void> {
    if (!from_note->empty()) {
      const std::int64_t first = from_note->front().id;
      // The clip columns are cleared because the new embedding is a centroid and no longer belongs
      // to the audio excerpt saved with the old sample. Keeping the row preserves its id.
      auto updated = run(db_,
                         "UPDATE speaker_embeddings SET embedding = ?1, duration_ms = ?2, created_at = ?3, "
                         "audio_clip = NULL, clip_codec = NULL, source_start_ms = NULL, source_end_ms = NULL "
                         "WHERE id = ?4",
                         [&](Statement& s) {
                           s.bind_blob(1, std::string_view(embedding)).bind(2, speech_ms);
                           s.bind(3, std::string_view(now)).bind(4, first);
                         });
      if (!updated) return updated;
      // Runs after the update so that the kept row is excluded by id and just the surplus rows of
      // this speaker and note go.
      auto others = run(
          db_, "DELETE FROM speaker_embeddings WHERE speaker_id = ?1 AND source_note_id = ?2 AND id <> ?3",
          [&](Statement& s) { s.bind(1, speaker_id).bind(2, note_id).bind(3, first); });
      if (!others) return others;
    } else {
      auto inserted = run(db_, kInsertSample, [&](Statement& s) {
        s.bind(1, speaker_id).bind_blob(2, std::string_view(embedding)).bind(3, note_id);
        s.bind(4, speech_ms).bind(5, std::string_view(now));
        bind_clip(s, 6, std::nullopt);
      });
      if (!inserted) return inserted;
    }
    return run(db_, "UPDATE speakers SET updated_at = ?1 WHERE id = ?2",
               [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, speaker_id); });
  });
  if (!stored) return std::unexpected(stored.error());
  if (auto recorded =
          record_consent_event(speaker_id, ConsentBasis::correction_opt_in, std::string(note_id), speech_ms);
      !recorded)
    return std::unexpected(recorded.error());
  return true;
}

// Moves the samples of the other speakers to primary and deletes their speaker rows in one
// transaction, so a failure leaves them all as they were. The caller must not hold an open
// transaction.
Result<void> Gallery::merge_speakers(std::int64_t primary, std::span<const std::int64_t> others) {
  advance_change_counter();
  const std::string now = timestamp();
  auto merged = in_transaction_block(db_, [&]() -> Result<void> {
    for (const std::int64_t other : others) {
      // Without this check, a list that contains the primary would delete the very speaker that
      // should survive.
      if (other == primary) continue;
      // The samples are moved before the speaker row is deleted, so at the time of the delete no
      // sample refers to the old id.
      auto moved = run(db_, "UPDATE speaker_embeddings SET speaker_id = ?1 WHERE speaker_id = ?2",
                       [&](Statement& s) { s.bind(1, primary).bind(2, other); });
      if (!moved) return moved;
      auto deleted = run(db_, "DELETE FROM speakers WHERE id = ?1", [&](Statement& s) { s.bind(1, other); });
      if (!deleted) return deleted;
    }
    return run(db_, "UPDATE speakers SET updated_at = ?1 WHERE id = ?2",
               [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, primary); });
  });
  if (!merged) return merged;
  // Pairs are recorded only after the commit, as old id then surviving id, so a rolled-back merge
  // never reports an id change. Merging 8 into 5 adds (8, 5).
  for (const std::int64_t other : others) {
    if (other != primary) merged_pairs_.emplace_back(other, primary);
  }
  return {};
}

// Hands over the queued pairs and leaves the queue empty, so each recorded pair is delivered once.
// The caller has to apply them, because they are not kept here.
std::vector<std::pair<std::int64_t, std::int64_t>> Gallery::take_merged_pairs() {
  return std::exchange(merged_pairs_, {});
}

// Merges speakers whose normalized names are equal and returns how many speaker rows disappeared.
// Each group is merged in its own transaction, so if a later group fails, the earlier merges
// remain.
Result<std::size_t> Gallery::merge_same_name_voices() {
  advance_change_counter();
  auto speakers = list_speakers(db_);
  if (!speakers) return std::unexpected(speakers.error());
  std::vector<std::string> order;
  std::map<std::string, std::vector<const SpeakerSummary*>> groups;
  for (const auto& speaker : *speakers) {
    auto key = normalize_display_name(speaker.display_name);
    auto& group = groups[key];
    // The map sorts its keys, so this list separately remembers the order in which names first
    // appeared. The test has to come before the push, while an empty group still means a new name.
    if (group.empty()) order.push_back(key);
    group.push_back(&speaker);
  }
  std::size_t merged_away = 0;
  for (const auto& key : order) {
    const auto& group = groups[key];
    if (group.size() < 2) continue;
    const auto owner =
        std::find_if(group.begin(), group.end(), [](const SpeakerSummary* s) { return s->is_self; });
    // The speaker marked as self survives even with fewer samples, because only the primary's row
    // is kept and its flag would be lost otherwise. Without one, the sample count and then the
    // lowest id decide.
    const std::int64_t primary = owner != group.end() ? (*owner)->id : busiest(group).id;
    std::vector<std::int64_t> others;
    for (const auto* speaker : group) {
      if (speaker->id != primary) others.push_back(speaker->id);
    }
    if (auto merged = merge_speakers(primary, others); !merged) return std::unexpected(merged.error());
    // A group of three adds two, since the surviving speaker is not counted.
    merged_away += others.size();
  }
  return merged_away;
}

// Swaps the whole sample set of a speaker for a new one. The delete and the inserts share a
// transaction, so a failed insert brings the old samples back.
Result<void> Gallery::replace_voiceprint(std::int64_t speaker_id, std::span<const ReenrollSample> samples) {
  // An empty set would run the delete without inserting anything and leave the speaker with no
  // voiceprint, so it is rejected before the database is touched.
  if (samples.empty()) {
    return std::unexpected(
        VoiceIdError::voice_id("refusing to replace a voiceprint with an empty sample set"));
  }
  auto exists = query_count(db_, "SELECT COUNT(*) FROM speakers WHERE id = ?1",
                            [&](Statement& s) { s.bind(1, speaker_id); });
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return std::unexpected(no_speaker(speaker_id));
  advance_change_counter();
  const std::string now = timestamp();
  auto replaced = in_transaction_block(db_, [&]() -> Result<void> {
    auto cleared = run(db_, "DELETE FROM speaker_embeddings WHERE speaker_id = ?1",
                       [&](Statement& s) { s.bind(1, speaker_id); });
    if (!cleared) return cleared;
    for (const auto& sample : samples) {
      auto inserted =
          run(db_,
              "INSERT INTO speaker_embeddings (speaker_id, embedding, source_note_id, duration_ms, "
              "created_at, audio_clip, clip_codec, source_start_ms, source_end_ms) VALUES (?1, ?2, NULL, "
              "?3, ?4, ?5, ?6, ?7, ?8)",
              [&](Statement& s) {
                s.bind(1, speaker_id).bind_blob(2, std::string_view(encode_voiceprint(sample.voiceprint)));
                s.bind(3, sample.duration_ms).bind(4, std::string_view(now));
                // The note id is a literal NULL in this statement, so the clip parameters start at
                // 5 here instead of 6.
                bind_clip(s, 5, sample.clip);
              });
      if (!inserted) return inserted;
    }
    return run(db_, "UPDATE speakers SET updated_at = ?1 WHERE id = ?2",
               [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, speaker_id); });
  });
  if (!replaced) return replaced;
  // One consent event covers the whole set: samples of 4000, 5000 and 6000 ms give a single event
  // of 15000 ms.
  std::int64_t total_ms = 0;
  for (const auto& sample : samples) total_ms += sample.duration_ms;
  return record_consent_event(speaker_id, ConsentBasis::reenroll, std::nullopt, total_ms);
}

Result<void> Gallery::rename_speaker(std::int64_t speaker_id, std::string_view display_name) {
  advance_change_counter();
  const std::string now = timestamp();
  auto renamed =
      run(db_, "UPDATE speakers SET display_name = ?1, updated_at = ?2 WHERE id = ?3",
          [&](Statement& s) { s.bind(1, display_name).bind(2, std::string_view(now)).bind(3, speaker_id); });
  if (!renamed) return renamed;
  // SQLite counts rows that matched even if the values stay the same, so zero means that the id
  // does not exist, not that the name was unchanged.
  if (changes(db_) == 0) return std::unexpected(no_speaker(speaker_id));
  return {};
}

// Makes one speaker the self voice and clears the flag on the others, then merges speakers that
// share a name.
Result<void> Gallery::set_self(std::int64_t speaker_id) {
  advance_change_counter();
  const std::string now = timestamp();
  auto changed = in_transaction_block(db_, [&]() -> Result<void> {
    auto cleared = run(db_, "UPDATE speakers SET is_self = 0, updated_at = ?1 WHERE is_self = 1 AND id != ?2",
                       [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, speaker_id); });
    if (!cleared) return cleared;
    auto marked = run(db_, "UPDATE speakers SET is_self = 1, updated_at = ?1 WHERE id = ?2",
                      [&](Statement& s) { s.bind(1, std::string_view(now)).bind(2, speaker_id); });
    if (!marked) return marked;
    // Returning an error here rolls the block back, so an unknown id does not cost the previous
    // self speaker its flag.
    if (changes(db_) == 0) return std::unexpected(no_speaker(speaker_id));
    return {};
  });
  if (!changed) return changed;
  // Runs after the commit because each merge opens its own transaction. The new flag is then
  // already stored, which makes this speaker the survivor of its name group.
  auto merged = merge_same_name_voices();
  if (!merged) return std::unexpected(merged.error());
  return {};
}

// Deleting an id that does not exist matches no row and still succeeds; the count is not checked
// here, unlike in rename_speaker.
Result<void> Gallery::delete_speaker(std::int64_t speaker_id) {
  advance_change_counter();
  return run(db_, "DELETE FROM speakers WHERE id = ?1", [&](Statement& s) { s.bind(1, speaker_id); });
}

// Returns how many samples were removed, which is zero when the speaker has none from this note.
// Samples stored without a note id never match.
Result<std::int64_t> Gallery::delete_note_samples(std::int64_t speaker_id, std::string_view note_id) {
  advance_change_counter();
  auto deleted = run(db_, "DELETE FROM speaker_embeddings WHERE speaker_id = ?1 AND source_note_id = ?2",
                     [&](Statement& s) { s.bind(1, speaker_id).bind(2, note_id); });
  if (!deleted) return std::unexpected(deleted.error());
  return changes(db_);
}

// Keeps one centroid per note and slot. A second call for the same pair replaces the embedding and
// renews created_at, so that column tells when the centroid was last written.
Result<void> Gallery::upsert_note_centroid(std::string_view note_id, std::string_view slot,
                                           std::span<const float> voiceprint) {
  // An empty voiceprint is accepted as nothing to do: a centroid stored earlier stays and the
  // change counter does not move.
  if (voiceprint.empty()) return {};
  advance_change_counter();
  const std::string now = timestamp();
  return run(db_,
             "INSERT INTO note_centroids (note_id, slot, embedding, created_at) VALUES (?1, ?2, ?3, ?4) ON "
             "CONFLICT(note_id, slot) DO UPDATE SET embedding = excluded.embedding, created_at = "
             "excluded.created_at",
             [&](Statement& s) {
               s.bind(1, note_id).bind(2, slot).bind_blob(3, std::string_view(encode_voiceprint(voiceprint)));
               s.bind(4, std::string_view(now));
             });
}

Result<bool> Gallery::delete_note_centroid(std::string_view note_id, std::string_view slot) {
  advance_change_counter();
  auto deleted = run(db_, "DELETE FROM note_centroids WHERE note_id = ?1 AND slot = ?2",
                     [&](Statement& s) { s.bind(1, note_id).bind(2, slot); });
  if (!deleted) return std::unexpected(deleted.error());
  // True means a row was really removed; a pair that was not stored gives false without an error.
  return changes(db_) > 0;
}

Result<void> Gallery::dismiss_consolidation(std::int64_t a, std::int64_t b) {
  advance_change_counter();
  const std::string now = timestamp();
  return run(
      db_,
      "INSERT OR IGNORE INTO dismissed_consolidations (speaker_a, speaker_b, created_at) VALUES (?1, ?2, ?3)",
      [&](Statement& s) {
        // Storing the smaller id first makes the pair independent of argument order: (9, 4) and
        // (4, 9) both become 4, 9, so the reverse order is recognized as the same pair.
        s.bind(1, std::min(a, b)).bind(2, std::max(a, b)).bind(3, std::string_view(now));
      });
}

}  // namespace kelvanto::voiceid
