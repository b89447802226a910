/*
 * Gallery queries turn rows into plain structs, mostly through a shared helper that prepares,
 * binds, steps and converts SQLite errors. Each takes the connection as an argument, and a failure
 * partway discards the rows gathered so far and returns only the error. Column numbers in a
 * callback follow its SELECT list, so the two must change together. Reading the samples of one
 * note works on a raw SQLite statement instead, with the decoding of a single row split into its
 * own function.
 */
#include <sqlite3.h>

#include "kelvanto/voiceid/gallery.hpp"
#include "statement.hpp"

namespace kelvanto::voiceid {
namespace {

VoiceIdError db_error(const base::SqliteError& error) {
  return VoiceIdError::database(error);
}

// Runs `sql` with the binds applied and calls `on_row` for each row.
template <class Bind, class OnRow>
Result<void> for_each_row(base::SqliteConnection& db, std::string_view sql, Bind bind, OnRow on_row) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(db_error(statement.error()));
  bind(*statement);
  for (;;) {
    // The outer result reports failure and the inner value says whether there is a row, so false
    // means the query has finished.
    auto row = statement->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return {};
    // SQLite may reuse column memory on the next step, so the callback must copy whatever it
    // keeps.
    on_row(*statement);
  }
}

constexpr auto kNoBinds = [](Statement&) {};

}  // namespace

// These are the same strings that the consent record maps to readable labels, so a changed
// spelling here would show up there unlabelled.
std::string_view basis_text(ConsentBasis basis) {
  switch (basis) {
    case ConsentBasis::enrollment:
      return "enrollment";
    case ConsentBasis::correction_opt_in:
      return "correction_opt_in";
    case ConsentBasis::auto_attribution:
      return "auto_attribution";
    case ConsentBasis::reenroll:
      break;
  }
  return "reenroll";
}

// Self comes first, then names without regard to ASCII case, with the id settling equal names. The
// count comes from a subquery, so a speaker without embeddings is still listed, with 0.
Result<std::vector<SpeakerSummary>> Gallery::list_speakers(base::SqliteConnection& db) {
  std::vector<SpeakerSummary> speakers;
  auto done = for_each_row(
      db,
      "SELECT s.id, s.display_name, s.is_self, s.created_at, s.updated_at, (SELECT COUNT(*) FROM "
      "speaker_embeddings e WHERE e.speaker_id = s.id) FROM speakers s ORDER BY s.is_self DESC, "
      "s.display_name "
      "COLLATE NOCASE, s.id",
      kNoBinds, [&](Statement& row) {
        speakers.push_back(SpeakerSummary{row.integer(0), row.text(1), row.integer(2) != 0, row.text(3),
                                          row.text(4), row.integer(5)});
      });
  if (!done) return std::unexpected(done.error());
  return speakers;
}

// Searches the ordinary list, so if several speakers are marked as self, the first in that order
// is returned. No such speaker is an empty result, not an error.
Result<std::optional<SpeakerSummary>> Gallery::self_speaker(base::SqliteConnection& db) {
  auto speakers = list_speakers(db);
  if (!speakers) return std::unexpected(speakers.error());
  for (auto& speaker : *speakers) {
    if (speaker.is_self) return std::optional(std::move(speaker));
  }
  return std::optional<SpeakerSummary>{};
}

// The left join gives one row per embedding, and a single row with a null embedding for a speaker
// who has none, so that speaker still appears with no exemplars.
Result<std::vector<GalleryVoice>> Gallery::load_all(base::SqliteConnection& db) {
  std::vector<GalleryVoice> voices;
  auto done = for_each_row(
      db,
      "SELECT s.id, s.display_name, s.is_self, e.embedding FROM speakers s LEFT JOIN speaker_embeddings e ON "
      "e.speaker_id = s.id ORDER BY s.is_self DESC, s.display_name COLLATE NOCASE, s.id, e.id",
      kNoBinds, [&](Statement& row) {
        const std::int64_t id = row.integer(0);
        // The ordering keeps a speaker's rows together, so a changed id starts a new voice. Rows
        // with ids 3, 3 and 5 give two voices, and both embeddings of 3 go to the first.
        if (voices.empty() || voices.back().id != id) {
          voices.push_back(GalleryVoice{id, row.text(1), row.integer(2) != 0, {}});
        }
        if (row.is_null(3)) return;
        // An embedding that does not decode is skipped, so a voice can have fewer exemplars than
        // the count in `list_speakers`.
        if (auto voiceprint = decode_voiceprint(row.blob(3)))
          voices.back().exemplars.push_back(std::move(*voiceprint));
      });
  if (!done) return std::unexpected(done.error());
  return voices;
}

// The newest sample comes first, by id. The query only tests whether a clip exists, so no audio is
// loaded; `sample_clip` fetches it for one sample. An unknown speaker gives an empty list.
Result<std::vector<VoiceSample>> Gallery::list_samples(base::SqliteConnection& db, std::int64_t speaker_id) {
  std::vector<VoiceSample> samples;
  auto done = for_each_row(
      db,
      "SELECT id, source_note_id, source_start_ms, source_end_ms, duration_ms, audio_clip IS NOT NULL, "
      "created_at FROM speaker_embeddings WHERE speaker_id = ?1 ORDER BY id DESC",
      [&](Statement& s) { s.bind(1, speaker_id); },
      [&](Statement& row) {
        samples.push_back(VoiceSample{row.integer(0), row.optional_text(1), row.optional_integer(2),
                                      row.optional_integer(3), row.integer(4), row.integer(5) != 0,
                                      row.text(6)});
      });
  if (!done) return std::unexpected(done.error());
  return samples;
}

// The result is empty both for an unknown sample id and for a sample stored without audio. A clip
// without a codec is labelled wav.
Result<std::optional<ClipData>> Gallery::sample_clip(base::SqliteConnection& db, std::int64_t sample_id) {
  std::optional<ClipData> clip;
  auto done = for_each_row(
      db, "SELECT audio_clip, clip_codec FROM speaker_embeddings WHERE id = ?1",
      [&](Statement& s) { s.bind(1, sample_id); },
      [&](Statement& row) {
        if (row.is_null(0)) return;
        const auto bytes = row.blob(0);
        clip = ClipData{std::string(bytes.begin(), bytes.end()), row.optional_text(1).value_or("wav")};
      });
  if (!done) return std::unexpected(done.error());
  return clip;
}

// The name comes from the event row and not from the speakers table, so an event can be listed
// even when its speaker is gone. Events with the same timestamp are ordered by id, newest first.
Result<std::vector<ConsentEvent>> Gallery::list_consent_events(base::SqliteConnection& db) {
  std::vector<ConsentEvent> events;
  auto done = for_each_row(
      db,
      "SELECT id, speaker_id, display_name, basis, is_self, source_note_id, duration_ms, created_at FROM "
      "consent_events ORDER BY created_at DESC, id DESC",
      kNoBinds, [&](Statement& row) {
        events.push_back(ConsentEvent{row.integer(0), row.integer(1), row.text(2), row.text(3),
                                      row.integer(4) != 0, row.optional_text(5), row.optional_integer(6),
                                      row.text(7)});
      });
  if (!done) return std::unexpected(done.error());
  return events;
}

Result<std::set<std::int64_t>> Gallery::speakers_with_clips(base::SqliteConnection& db) {
  std::set<std::int64_t> ids;
  auto done =
      for_each_row(db, "SELECT DISTINCT speaker_id FROM speaker_embeddings WHERE audio_clip IS NOT NULL",
                   kNoBinds, [&](Statement& row) { ids.insert(row.integer(0)); });
  if (!done) return std::unexpected(done.error());
  return ids;
}

// The primary key on note and slot means that no two rows compete for one map entry. Embeddings
// that do not decode are left out, so a missing slot need not mean a missing row.
Result<std::map<std::string, Voiceprint>> Gallery::note_centroids(base::SqliteConnection& db,
                                                                  std::string_view note_id) {
  std::map<std::string, Voiceprint> centroids;
  auto done = for_each_row(
      db, "SELECT slot, embedding FROM note_centroids WHERE note_id = ?1",
      [&](Statement& s) { s.bind(1, note_id); },
      [&](Statement& row) {
        if (auto voiceprint = decode_voiceprint(row.blob(1))) centroids[row.text(0)] = std::move(*voiceprint);
      });
  if (!done) return std::unexpected(done.error());
  return centroids;
}

// Pairs are returned in the column order they were stored in. `drop_dismissed_proposals` searches
// with the lower id first, so a row takes effect only if speaker_a is the lower id.
Result<std::set<std::pair<std::int64_t, std::int64_t>>> Gallery::dismissed_pairs(base::SqliteConnection& db) {
  std::set<std::pair<std::int64_t, std::int64_t>> pairs;
  auto done = for_each_row(db, "SELECT speaker_a, speaker_b FROM dismissed_consolidations", kNoBinds,
                           [&](Statement& row) { pairs.emplace(row.integer(0), row.integer(1)); });
  if (!done) return std::unexpected(done.error());
  return pairs;
}

// Expects the column order selected by `read_note_samples` and a statement positioned on a row. It
// copies the values out and neither advances nor finalizes the statement, which stays with the
// caller.
StoredSample read_embedding_row(sqlite3_stmt* row) {
  auto optional_text = [row](int column) -> std::optional<std::string> {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(row, column));
    // SQLite returns a null pointer for a zero-length blob, and a string must not be built from
    // null, so an empty literal stands in. Passing the length keeps zero bytes inside embeddings
    // and clips.
    return std::string(data == nullptr ? "" : data,
                       static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  };
  auto optional_integer = [row](int column) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(row, column);
  };
  return StoredSample{sqlite3_column_int64(row, 0),
                      optional_text(1).value_or(std::string()),
                      sqlite3_column_int64(row, 2),
                      optional_text(3),
                      optional_text(4),
                      optional_integer(5),
                      optional_integer(6)};
}

// Embeddings stay as stored bytes here, so even one that would not decode is returned. Samples
// without a source note are not matched, because NULL never equals the bound id.
Result<std::vector<StoredSample>> read_note_samples(base::SqliteConnection& db, std::int64_t speaker_id,
                                                    std::string_view note_id) {
  sqlite3_stmt* statement = nullptr;
  constexpr std::string_view kSql =
      "SELECT id, embedding, duration_ms, audio_clip, clip_codec, source_start_ms, source_end_ms FROM "
      "speaker_embeddings WHERE speaker_id = ?1 AND source_note_id = ?2 ORDER BY id";
  int code = sqlite3_prepare_v2(db.handle(), kSql.data(), static_cast<int>(kSql.size()), &statement, nullptr);
  // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
  if (code != SQLITE_OK) return std::unexpected(db_error({code, sqlite3_errmsg(db.handle())}));
  sqlite3_bind_int64(statement, 1, speaker_id);
  // TRANSIENT makes SQLite take its own copy of the text, and the explicit length is needed
  // because a string view need not end in a zero byte.
  sqlite3_bind_text64(statement, 2, note_id.data(), note_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  std::vector<StoredSample> samples;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) samples.push_back(read_embedding_row(statement));
  // The message is fetched before the statement is finalized, since later calls on the connection
  // can replace it. After a normal end the code is SQLITE_DONE and this value goes unused.
  const base::SqliteError failure{code, sqlite3_errmsg(db.handle())};
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) return std::unexpected(db_error(failure));
  return samples;
}

}  // namespace kelvanto::voiceid
