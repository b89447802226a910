/*
 * Tests the gallery's writes and reads against a real database in a temporary directory:
 * enrolling, merging, replacing and deleting voices, and the consent events recorded along the
 * way. The fixture gives each test a fresh gallery and a clock that steps with every reading, so
 * exact timestamps also reveal how often a call read the time. Tests act through the gallery, then
 * check the tables with SQL; raw SQL also sets up states that the methods would not produce.
 * Several tests watch the change counter to see which calls count as writes.
 */
#include "kelvanto/voiceid/gallery.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::voiceid {
namespace {

using Strings = std::vector<std::string>;

class GalleryTest : public ::testing::Test {
 protected:
  GalleryTest() : gallery(*Gallery::open(dir.path(), clock)) {}

  // Returns each row as its columns joined by a bar, with SQL NULL as the word NULL. Queries wrap
  // a column in quote() where a NULL must be told from text.
  Strings query(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db().handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    Strings rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += '|';
        const auto* text = sqlite3_column_text(statement, c);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // keeps running.
  void exec(const std::string& sql) { ASSERT_TRUE(db().execute(sql).has_value()) << sql; }
  base::SqliteConnection& db() { return gallery.connection(); }

  // Enrols the same name once per sample, with voiceprints {1, 0}, {1, 1} and so on, and returns
  // the id from the last call. That id can belong to an older voice if the name was folded into
  // it.
  std::int64_t add(const std::string& name, int samples, bool is_self = false) {
    std::int64_t id = 0;
    for (int i = 0; i < samples; ++i)
      id = *gallery.add_speaker(name, is_self, Voiceprint{1.0F, float(i)}, std::nullopt, 100, std::nullopt);
    return id;
  }

  // Order matters: the gallery is built from the directory and the clock, so both must be declared
  // before it, which also means they are destroyed after it.
  base::TempDir dir;
  // 2024-05-06T07:08:09.481+00:00, moving 1 s per reading.
  base::FakeClock clock{base::UtcInstant{1714979289, 481'000'000}, 1'000'000'000};
  Gallery gallery;
};

TEST_F(GalleryTest, AddSpeakerFindsTheVoiceByItsNormalisedName) {
  const auto first = gallery.add_speaker("Ada  Lovelace", false, Voiceprint{0.5F, -1.0F}, std::nullopt, 4200,
                                         SampleClip{"RIFF", "wav", 10, 20});
  ASSERT_TRUE(first.has_value());
  const auto second =
      gallery.add_speaker("Ada Lovelace", true, Voiceprint{1.0F}, std::string("n1"), 300, std::nullopt);
  ASSERT_EQ(second, first);
  const auto other =
      gallery.add_speaker("ada lovelace", false, Voiceprint{1.0F}, std::nullopt, 1, std::nullopt);
  ASSERT_NE(other, first);
  // The second call matched the first voice and changed neither its stored spelling nor its
  // is_self, although it passed true. The first voice took reading 0 of the clock and the other
  // reading 5, so an extra clock reading in add_speaker would shift the second timestamp.
  EXPECT_EQ(query("SELECT id, display_name, is_self, created_at FROM speakers ORDER BY id"),
            (Strings{"1|Ada  Lovelace|0|2024-05-06T07:08:09.481+00:00",
                     "2|ada lovelace|0|2024-05-06T07:08:14.481+00:00"}));
  // Voiceprints are stored as 4-byte floats, low byte first: 0.5 is 0000003F and -1.0 is 000080BF.
  EXPECT_EQ(query("SELECT speaker_id, hex(embedding), quote(source_note_id), duration_ms, quote(audio_clip), "
                  "quote(clip_codec), quote(source_start_ms), quote(source_end_ms) FROM speaker_embeddings "
                  "ORDER BY id"),
            (Strings{"1|0000003F000080BF|NULL|4200|X'52494646'|'wav'|10|20",
                     "1|0000803F|'n1'|300|NULL|NULL|NULL|NULL", "2|0000803F|NULL|1|NULL|NULL|NULL|NULL"}));
  // Events carry the name and is_self of the stored voice, not the arguments: the second call
  // passed one space and true, yet its event has two spaces and 0.
  EXPECT_EQ(query("SELECT speaker_id, display_name, basis, is_self, quote(source_note_id), duration_ms FROM "
                  "consent_events"),
            (Strings{"1|Ada  Lovelace|enrollment|0|NULL|4200", "1|Ada  Lovelace|enrollment|0|'n1'|300",
                     "2|ada lovelace|enrollment|0|NULL|1"}));
  const auto clip = Gallery::sample_clip(db(), 1);
  EXPECT_EQ(*clip, (ClipData{"RIFF", "wav"}));
  // A sample without a clip and an id that does not exist both read as no clip, not as an error.
  EXPECT_EQ(*Gallery::sample_clip(db(), 2), std::nullopt);
  EXPECT_EQ(*Gallery::sample_clip(db(), 99), std::nullopt);
  // A clip whose codec is NULL is reported as wav.
  exec("UPDATE speaker_embeddings SET clip_codec = NULL WHERE id = 1");
  EXPECT_EQ(Gallery::sample_clip(db(), 1)->value().codec, "wav");
  EXPECT_EQ(*Gallery::speakers_with_clips(db()), (std::set<std::int64_t>{1}));
}

TEST_F(GalleryTest, SameNameVoicesFoldIntoTheBusiestOrTheOwners) {
  const auto three = add("Bo", 3);
  // Inserted by SQL, since add_speaker would have found the existing voice and made no second one.
  exec("INSERT INTO speakers (display_name, created_at, updated_at) VALUES ('Bo', 't', 't')");
  const std::int64_t five = 2;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(gallery.add_embedding(five, Voiceprint{1.0F}, std::nullopt, 1, std::nullopt));
  // The new sample arrives and the voices fold: id 2 had five samples against three, so it
  // survives with 3 + 5 + 1 = 9.
  EXPECT_EQ(add("Bo", 1), five);
  EXPECT_EQ(query("SELECT id FROM speakers"), Strings{"2"});
  EXPECT_EQ(query("SELECT count(*) FROM speaker_embeddings WHERE speaker_id = 2"), Strings{"9"});
  (void)three;

  // Equal counts: the lower id survives.
  exec(
      "INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (10, 'Cy', 't', 't'), (11, "
      "'Cy', 't', 't')");
  EXPECT_EQ(add("Cy", 1), 10);
  // The owner's voice wins in merge_same_name_voices, not in add_speaker.
  exec(
      "INSERT INTO speakers (id, display_name, is_self, created_at, updated_at) VALUES (20, 'Di', 1, 't', "
      "'t'),"
      " (21, 'Di', 0, 't', 't')");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(gallery.add_embedding(21, Voiceprint{1.0F}, std::nullopt, 1, std::nullopt));
  const auto before = gallery.change_counter();
  EXPECT_EQ(gallery.merge_same_name_voices(), 1U);
  // One merge is reported, yet the counter moves by two, so it signals change and is no tally of
  // merges.
  EXPECT_EQ(gallery.change_counter(), before + 2);
  // Voice 20 has no samples and 21 has two, but 20 is the owner's, and that outranks the sample
  // count.
  EXPECT_EQ(query("SELECT id, is_self FROM speakers WHERE display_name = 'Di'"), Strings{"20|1"});
  EXPECT_EQ(query("SELECT count(*) FROM speaker_embeddings WHERE speaker_id = 20"), Strings{"2"});
}

TEST_F(GalleryTest, AccumulateSampleStopsAtOnePerNoteAndEightInAll) {
  // Six samples leave room for two more. The first n1 makes seven, the second n1 is refused for
  // its note, n2 makes eight, and n3 is refused because the voice is full. A refusal is a
  // successful result holding false.
  const auto id = add("Eve", 6);
  EXPECT_EQ(gallery.accumulate_sample(id, Voiceprint{1.0F}, "n1", 7000, std::nullopt,
                                      ConsentBasis::auto_attribution),
            true);
  EXPECT_EQ(gallery.accumulate_sample(id, Voiceprint{1.0F}, "n1", 7000, std::nullopt,
                                      ConsentBasis::auto_attribution),
            false);
  EXPECT_EQ(gallery.accumulate_sample(id, Voiceprint{1.0F}, "n2", 7000, std::nullopt,
                                      ConsentBasis::correction_opt_in),
            true);
  EXPECT_EQ(gallery.accumulate_sample(id, Voiceprint{1.0F}, "n3", 7000, std::nullopt,
                                      ConsentBasis::auto_attribution),
            false);
  EXPECT_EQ(query("SELECT count(*) FROM speaker_embeddings"), Strings{"8"});
  // Refused samples leave no consent event. The filter drops the six enrolment events, which have
  // no note.
  EXPECT_EQ(
      query("SELECT basis, source_note_id FROM consent_events WHERE source_note_id IS NOT NULL ORDER BY id"),
      (Strings{"auto_attribution|n1", "correction_opt_in|n2"}));
}

TEST_F(GalleryTest, ReplaceVoiceprintSwapsAllSamplesInOneGo) {
  const ReenrollSample sample{Voiceprint{1.0F}, 1000, std::nullopt};
  const auto counter = gallery.change_counter();
  // No voice exists yet, so this error also shows that the empty set is rejected before the id is
  // looked up.
  const auto empty = gallery.replace_voiceprint(1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "voiceid: refusing to replace a voiceprint with an empty sample set");
  const auto unknown = gallery.replace_voiceprint(42, std::vector{sample});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), VoiceIdError::voice_id("no speaker with id 42"));
  // Both refusals come before the counter moves, unlike a write that fails in SQL.
  EXPECT_EQ(gallery.change_counter(), counter);

  const auto id = add("Fay", 2);
  // Marks the old samples, so that a count of zero noted samples below proves none of them
  // survived.
  exec("UPDATE speaker_embeddings SET source_note_id = 'n'");
  const std::vector<ReenrollSample> samples{
      sample, {Voiceprint{2.0F}, 2000, SampleClip{"W", "wav", 1, 2}}, {Voiceprint{3.0F}, 3000, std::nullopt}};
  ASSERT_TRUE(gallery.replace_voiceprint(id, samples));
  // The clock steps on every reading, so a single distinct created_at means the whole batch shares
  // one reading.
  EXPECT_EQ(
      query("SELECT count(*), count(DISTINCT created_at), count(source_note_id) FROM speaker_embeddings"),
      Strings{"3|1|0"});
  // One event covers the whole set, with the summed duration: 1000 + 2000 + 3000 = 6000.
  EXPECT_EQ(
      query("SELECT basis, duration_ms, quote(source_note_id) FROM consent_events WHERE basis = 'reenroll'"),
      Strings{"reenroll|6000|NULL"});
}

TEST_F(GalleryTest, SetSelfKeepsOneOwner) {
  const auto a = add("Gil", 1, true);
  const auto b = add("Hal", 1);
  const auto unknown = gallery.set_self(99);
  EXPECT_EQ(unknown.error(), VoiceIdError::voice_id("no speaker with id 99"));
  // A failed set_self must leave the previous owner in place, not clear the flag first and then
  // give up.
  EXPECT_EQ(query("SELECT id FROM speakers WHERE is_self = 1"), Strings{std::to_string(a)});
  ASSERT_TRUE(gallery.set_self(b));
  EXPECT_EQ(query("SELECT id FROM speakers WHERE is_self = 1"), Strings{std::to_string(b)});
  EXPECT_EQ(Gallery::self_speaker(db())->value().id, b);
  const auto renamed = gallery.rename_speaker(99, "x");
  EXPECT_EQ(renamed.error().message(), "voiceid: no speaker with id 99");
}

TEST_F(GalleryTest, CentroidsDismissalsAndDeletes) {
  const auto counter = gallery.change_counter();
  // An empty voiceprint is accepted but writes nothing: the counter stays put and, as the
  // timestamp below shows, the clock is not read.
  ASSERT_TRUE(gallery.upsert_note_centroid("n", "c0", {}));
  EXPECT_EQ(gallery.change_counter(), counter);
  ASSERT_TRUE(gallery.upsert_note_centroid("n", "c0", Voiceprint{1.0F}));
  ASSERT_TRUE(gallery.upsert_note_centroid("n", "c0", Voiceprint{2.0F, 3.0F}));
  ASSERT_TRUE(gallery.upsert_note_centroid("n", "c1", Voiceprint{4.0F}));
  // Three bytes cannot hold a 4-byte float, so note_centroids leaves this slot out instead of
  // failing the whole read.
  exec("INSERT INTO note_centroids VALUES ('n', 'bad', x'010203', 't')");
  EXPECT_EQ(*Gallery::note_centroids(db(), "n"),
            (std::map<std::string, Voiceprint>{{"c0", {2.0F, 3.0F}}, {"c1", {4.0F}}}));
  // Reading 1 of the clock: the second upsert of c0 replaced the time along with the vector.
  EXPECT_EQ(query("SELECT created_at FROM note_centroids WHERE slot = 'c0'"),
            Strings{"2024-05-06T07:08:10.481+00:00"});
  EXPECT_EQ(gallery.delete_note_centroid("n", "c1"), true);
  EXPECT_EQ(gallery.delete_note_centroid("n", "c1"), false);

  ASSERT_TRUE(gallery.dismiss_consolidation(9, 4));
  ASSERT_TRUE(gallery.dismiss_consolidation(4, 9));
  // The pair is stored lower id first, so both argument orders meet in one row. Its time is that
  // of the first dismissal; the repeat did not refresh it.
  EXPECT_EQ(query("SELECT speaker_a, speaker_b, created_at FROM dismissed_consolidations"),
            Strings{"4|9|2024-05-06T07:08:12.481+00:00"});
  EXPECT_EQ(*Gallery::dismissed_pairs(db()), (std::set<std::pair<std::int64_t, std::int64_t>>{{4, 9}}));

  const auto id = add("Ivy", 2);
  ASSERT_TRUE(gallery.record_consent_event(77, ConsentBasis::enrollment, std::nullopt, 5));
  exec("UPDATE speaker_embeddings SET source_note_id = 'n' WHERE id = 1");
  EXPECT_EQ(gallery.delete_note_samples(id, "n"), 1);
  ASSERT_TRUE(gallery.delete_speaker(id));
  // Deleting a voice that is already gone succeeds.
  ASSERT_TRUE(gallery.delete_speaker(id));
  EXPECT_EQ(query("SELECT count(*) FROM speaker_embeddings"), Strings{"0"});
  // Each event holds its own copy of the name, so Ivy's outlive the voice. An id with no voice,
  // such as 77, is recorded as (unknown).
  EXPECT_EQ(query("SELECT speaker_id, display_name, is_self FROM consent_events ORDER BY id"),
            (Strings{"1|Ivy|0", "1|Ivy|0", "77|(unknown)|0"}));
  const auto events = Gallery::list_consent_events(db());
  ASSERT_EQ(events->size(), 3U);
  EXPECT_EQ(events->front().speaker_id, 77);  // newest first
}

TEST_F(GalleryTest, ListingAndLoadingSkipUndecodableVoiceprints) {
  const auto b = add("bea", 1);
  const auto a = add("Abe", 2);
  const auto owner = add("zed", 0 + 1, true);
  exec("INSERT INTO speakers (display_name, created_at, updated_at) VALUES ('empty', 't', 't')");
  // 1023 is not a multiple of 4, so this blob cannot be decoded as floats.
  exec("INSERT INTO speaker_embeddings (speaker_id, embedding, duration_ms, created_at) VALUES (" +
       std::to_string(a) + ", zeroblob(1023), 1, 't')");
  // The owner comes first, then the others by name regardless of case: Abe, bea, empty. The bad
  // sample is skipped, and a voice without samples is still returned.
  const auto voices = *Gallery::load_all(db());
  ASSERT_EQ(voices.size(), 4U);
  EXPECT_EQ(voices[0].id, owner);
  EXPECT_EQ(voices[1].id, a);
  EXPECT_EQ(voices[1].exemplars, (std::vector<Voiceprint>{{1.0F, 0.0F}, {1.0F, 1.0F}}));
  EXPECT_EQ(voices[2].id, b);
  EXPECT_EQ(voices[3].display_name, "empty");
  EXPECT_TRUE(voices[3].exemplars.empty());
  const auto speakers = *Gallery::list_speakers(db());
  // Counts and listings work on rows, so the undecodable sample is included here: three, against
  // two exemplars above.
  EXPECT_EQ(speakers[1].sample_count, 3);
  const auto samples = *Gallery::list_samples(db(), a);
  ASSERT_EQ(samples.size(), 3U);
  EXPECT_GT(samples[0].id, samples[1].id);
  EXPECT_TRUE(Gallery::list_samples(db(), 999)->empty());
}

// Every counting write moves the counter before its SQL, so one that fails still moves it; a
// transactional write that fails part-way leaves nothing behind.
TEST_F(GalleryTest, FailedWritesCountAndRollBack) {
  const auto a = add("Jo", 2);
  const auto b = add("Kim", 2);
  // Makes the merge fail at the point where the absorbed voice is deleted; the text given to RAISE
  // becomes the database error message.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON speakers WHEN old.id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before = gallery.change_counter();
  const std::vector<std::int64_t> others{b};
  const auto merged = gallery.merge_speakers(a, others);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "gallery db: refused");
  EXPECT_EQ(gallery.change_counter(), before + 1);
  // Each voice still has its own two samples, so nothing the merge moved was kept.
  EXPECT_EQ(query("SELECT speaker_id, count(*) FROM speaker_embeddings GROUP BY speaker_id"),
            (Strings{std::to_string(a) + "|2", std::to_string(b) + "|2"}));
  EXPECT_TRUE(gallery.connection().execute("BEGIN; ROLLBACK;").has_value());  // not left inside a transaction

  // A sample whose consent event cannot be written is not kept.
  exec(
      "CREATE TRIGGER refuse_consent BEFORE INSERT ON consent_events BEGIN SELECT RAISE(ABORT, 'no "
      "consent'); END");
  // The voice has two samples and none from n9, so neither limit applies and the failure can only
  // come from the trigger.
  const auto added = gallery.accumulate_sample(a, Voiceprint{1.0F}, "n9", 7000, std::nullopt,
                                               ConsentBasis::auto_attribution);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, VoiceIdError::Kind::Database);
  EXPECT_EQ(query("SELECT count(*) FROM speaker_embeddings WHERE source_note_id = 'n9'"), Strings{"0"});
  const auto counted = gallery.change_counter();
  EXPECT_FALSE(gallery.add_embedding(12345, Voiceprint{1.0F}, std::nullopt, 1, std::nullopt));  // foreign key
  EXPECT_EQ(gallery.change_counter(), counted + 1);
}

TEST_F(GalleryTest, ReadEmbeddingRowMapsTheStatementsColumns) {
  const auto id = add("Lu", 1);
  exec(
      "UPDATE speaker_embeddings SET source_note_id = 'n', audio_clip = x'00', clip_codec = '', "
      "source_start_ms = 5, "
      "source_end_ms = 9");
  const auto samples = *read_note_samples(db(), id, "n");
  ASSERT_EQ(samples.size(), 1U);
  // Expected bytes are built with explicit lengths because they contain zeros, at which a plain C
  // string would end. The eight bytes are 1.0 and 0.0, the voiceprint that add() stores first.
  EXPECT_EQ(samples[0], (StoredSample{1, std::string("\x00\x00\x80\x3f\x00\x00\x00\x00", 8), 100,
                                      std::string(1, '\0'), std::string(), 5, 9}));
  StoredSample no_codec = samples[0];
  no_codec.clip_codec.reset();
  EXPECT_NE(no_codec, samples[0]);  // missing and empty differ
}

}  // namespace
}  // namespace kelvanto::voiceid
