/*
 * Runs the start-up migration that moves voice vectors out of a note's side files into the gallery
 * and then removes them from those files. Each test writes notes and legacy files, opens the vault
 * and usually the gallery, runs the migration and compares the gallery's slots, the file texts and
 * the log. Vectors from speakers.json and corrections.json are lifted before their file is
 * scrubbed, so a missing gallery or a refused write leaves that file whole for a later start.
 * Vectors in the cache file are dropped without being lifted.
 */
#include "kelvanto/app/pipeline/legacy_vector_migration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvanto/app/pipeline/enrichment_cache.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/voiceid/corrections.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
constexpr std::string_view kMigrationTarget = "kelvanto_lib::commands";
constexpr std::string_view kNote = "01HF7YAT000000000000000001";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_note_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

voiceid::Participant participant(std::uint32_t cluster, std::string label) {
  voiceid::Participant p;
  p.cluster = cluster;
  p.label = std::move(label);
  p.matched = true;
  return p;
}

// The canonical text with a legacy "centroid" member put back into participant `cluster`.
std::string with_centroid(std::string text, std::uint32_t cluster, const std::string& centroid) {
  // Matches the serializer's exact spacing. The trailing comma keeps cluster 3 from matching 30.
  const std::string member = "\"cluster\": " + std::to_string(cluster) + ",";
  const auto at = text.find(member);
  EXPECT_NE(at, std::string::npos);
  return text.insert(at + member.size(), " \"centroid\": " + centroid + ",");
}

// The cluster numbers have a gap, so slot "c3" shows that slots are named by cluster and not by
// position in the list.
const std::vector<voiceid::Participant> kPeople = {participant(0, "Ana"), participant(3, "Bo")};

std::string legacy_speakers() {
  // The "x" among the numbers is skipped when lifting, which leaves 0.5 and 1. The two calls nest
  // because each one inserts a single member.
  return with_centroid(with_centroid(*voiceid::serialize_speakers(kPeople), 0, R"([0.5, "x", 1])"), 3,
                       "[0.25, 2]");
}

// Live speaker 2 carries two vectors, its own and one in the enroll sample, which become slots
// "lc2" and "le2". Live speaker 5 has none and must come through the rewrite unchanged.
constexpr std::string_view kLegacyCorrections =
    R"([{"live_speaker":2,"centroid":[1,2],"spans_ms":[],"person_id":null,"name":"Cy",)"
    R"("enroll_sample":{"centroid":[3],"speech_ms":9000}},)"
    R"({"live_speaker":5,"spans_ms":[],"person_id":7,"name":"Di","enroll_sample":null}])";

std::string legacy_cache() {
  // This vector for cluster 3 differs from the one in speakers.json. The gallery must end up with
  // [0.25, 2], which shows that the cache's copy isn't lifted.
  EnrichmentCache cache{"key", {}, voiceid::NoteSpeakers{kPeople}, std::nullopt};
  return with_centroid(*serialize_enrichment_cache(cache), 3, "[1.0]");
}

class LegacyVectorMigrationTest : public ::testing::Test {
 protected:
  // A note "meetings/<name>.md"; with `transcript` its transcript lies in "meetings/<name>/".
  void add_note(std::string_view id, const std::string& name, std::optional<std::string> transcript) {
    std::string header =
        "---\nid: " + std::string(id) + "\ntitle: " + name + "\nstarted_at: 2026-03-10T14:00:00Z\n";
    // Without a transcript the line is left out altogether rather than written empty.
    if (transcript) header += "transcript: " + *transcript + "\n";
    write_note_file(root() / "meetings" / (name + ".md"), header + "---\n\nBody.\n");
  }
  // Call it after add_note, since the scan indexes the notes present at that moment. Side files
  // can be written later, as the participant cases do.
  void open_vault() {
    auto opened = vault::Vault::open(root(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(vault::scan_and_index(**opened));
    state.current_vault.replace(std::move(*opened));
  }
  // Kept apart from open_vault() so that a test can run the migration with no gallery at all.
  void open_gallery() {
    auto gallery = voiceid::Gallery::open(dir.path() / "data");
    ASSERT_TRUE(gallery) << gallery.error().message();
    state.gallery_writer->value.emplace(std::move(*gallery));
  }
  // Storing these slots fails, as on a full or damaged database.
  void refuse_slots(std::string_view slots) {
    // The trigger aborts inserts for the listed slots and lets the others through. `slots` goes
    // into the SQL as it is, so the caller supplies the quotes, as in "'c3', 'le2'".
    ASSERT_TRUE(state.gallery_writer->value->connection().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON note_centroids WHEN NEW.slot IN (" + std::string(slots) +
        ") BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  std::map<std::string, voiceid::Voiceprint> centroids(std::string_view id = kNote) {
    auto rows = voiceid::Gallery::note_centroids(state.gallery_writer->value->connection(), id);
    // A failed query is recorded as a test failure and then read as an empty map, so the test can
    // go on.
    EXPECT_TRUE(rows);
    return rows.value_or(std::map<std::string, voiceid::Voiceprint>{});
  }
  fs::path root() const { return dir.path() / "vault"; }
  fs::path side(const char* name) const { return root() / "meetings/a" / name; }

  base::TempDir dir;
  AppState state;
};

TEST_F(LegacyVectorMigrationTest, LiftsEveryVectorScrubsEachFileAndThenFindsNothingToDo) {
  add_note(kNote, "a", "./a/transcript.json");
  write_note_file(side("speakers.json"), legacy_speakers());
  write_note_file(side("corrections.json"), std::string(kLegacyCorrections));
  write_note_file(side("enrichment-cache.json"), legacy_cache());
  // A clean note, one without a transcript and one whose transcript lies outside the vault keep
  // their files as they are.
  add_note("01HF7YAT000000000000000002", "clean", "./clean/transcript.json");
  write_note_file(root() / "meetings/clean/speakers.json", *voiceid::serialize_speakers(kPeople));
  add_note("01HF7YAT000000000000000003", "bare", std::nullopt);
  write_note_file(root() / "meetings/bare/speakers.json", legacy_speakers());
  // Seen from "meetings", two steps up leave the vault, so this leads to the "outside" folder next
  // to it.
  add_note("01HF7YAT000000000000000004", "away", "../../outside/transcript.json");
  write_note_file(dir.path() / "outside/speakers.json", legacy_speakers());
  open_vault();
  open_gallery();

  base::log::Capture log;
  speakers_gallery_migration(state);
  // Two vectors from speakers.json and two from corrections.json make the 4 in the log line below,
  // and the cache file brings the scrubbed files to 3.
  EXPECT_EQ(centroids(),
            (std::map<std::string, voiceid::Voiceprint>{
                {"c0", {0.5F, 1.0F}}, {"c3", {0.25F, 2.0F}}, {"lc2", {1.0F, 2.0F}}, {"le2", {3.0F}}}));
  for (const char* name : {"speakers.json", "corrections.json", "enrichment-cache.json"})
    EXPECT_EQ(read(side(name)).find("centroid"), std::string::npos) << name;
  // The scrubbed file must equal what the serializer writes for the same people, so nothing but
  // the vectors is gone.
  EXPECT_EQ(read(side("speakers.json")), *voiceid::serialize_speakers(kPeople));
  auto corrections = voiceid::load_corrections_strict(root() / "meetings/a");
  ASSERT_TRUE(corrections);
  ASSERT_EQ(corrections->size(), 2U);
  EXPECT_EQ((*corrections)[0].name, "Cy");
  EXPECT_EQ((*corrections)[0].enroll_sample->speech_ms, 9000U);
  EXPECT_EQ((*corrections)[1].person_id, 7);
  ASSERT_TRUE(read_enrichment_cache(side("enrichment-cache.json")));
  EXPECT_TRUE(log.contains(
      Level::info, kMigrationTarget,
      "KVT-1610 migration: lifted 4 legacy centroid(s) into the gallery, scrubbed 3 vault file(s)"));
  for (const char* id :
       {"01HF7YAT000000000000000002", "01HF7YAT000000000000000003", "01HF7YAT000000000000000004"})
    EXPECT_TRUE(centroids(id).empty()) << id;
  EXPECT_EQ(read(root() / "meetings/bare/speakers.json"), legacy_speakers());
  EXPECT_EQ(read(dir.path() / "outside/speakers.json"), legacy_speakers());

  // The second start writes nothing and says nothing about the migration.
  std::map<fs::path, fs::file_time_type> stamps;
  // The times are taken between the two runs, so a rewrite with identical content would still
  // show.
  for (const char* name : {"speakers.json", "corrections.json", "enrichment-cache.json"})
    stamps[side(name)] = fs::last_write_time(side(name));
  // Without this, the first run's messages would satisfy the searches for the migration's tag
  // below.
  log.clear();
  speakers_gallery_migration(state);
  for (const auto& [path, stamp] : stamps) EXPECT_EQ(fs::last_write_time(path), stamp) << path;
  EXPECT_FALSE(log.contains(Level::info, kMigrationTarget, "KVT-1610"));
  EXPECT_FALSE(log.contains(Level::warn, kMigrationTarget, "KVT-1610"));
}

TEST_F(LegacyVectorMigrationTest, ParticipantsWithoutAUsableVector) {
  // The first three have a valid participant and an unusable vector: empty, without numbers, or
  // not a list. There is nothing to lift, yet the member is removed. In the others the cluster is
  // negative, fractional or missing, or the participant isn't an object.
  const struct {
    std::string participant;
    bool scrubbed;  // false where the typed record refuses the file, which then stays as it is
  } cases[] = {
      {R"({"cluster": 1, "label": "A", "matched": false, "centroid": []})", true},
      {R"({"cluster": 1, "label": "A", "matched": false, "centroid": ["a", "b"]})", true},
      {R"({"cluster": 1, "label": "A", "matched": false, "centroid": {"0": 1}})", true},
      {R"({"cluster": -1, "label": "A", "matched": false, "centroid": [1]})", false},
      {R"({"cluster": 2.5, "label": "A", "matched": false, "centroid": [1]})", false},
      {R"({"label": "A", "matched": false, "centroid": [1]})", false},
      {R"("centroid")", false},
  };
  add_note(kNote, "a", "./a/transcript.json");
  open_vault();
  open_gallery();
  // All cases reuse one note and one gallery. That works because no case stores a vector, so the
  // gallery is still empty for the next.
  for (const auto& c : cases) {
    const std::string text = R"({"participants": [)" + c.participant + "]}";
    write_note_file(side("speakers.json"), text);
    base::log::Capture log;
    speakers_gallery_migration(state);
    EXPECT_TRUE(centroids().empty()) << c.participant;
    EXPECT_EQ(read(side("speakers.json")) != text, c.scrubbed) << c.participant;
    EXPECT_EQ(log.contains(Level::info, kMigrationTarget,
                           "lifted 0 legacy centroid(s) into the gallery, scrubbed 1 vault"),
              c.scrubbed)
        << c.participant;
    // A file the typed record refuses is passed over quietly, unlike one that isn't valid JSON,
    // which does get a warning.
    EXPECT_FALSE(log.contains(Level::warn, kMigrationTarget)) << c.participant;
  }
}

TEST_F(LegacyVectorMigrationTest, WithoutTheGalleryOnlyTheCacheIsScrubbedUntilALaterStart) {
  add_note(kNote, "a", "./a/transcript.json");
  write_note_file(side("speakers.json"), legacy_speakers());
  write_note_file(side("corrections.json"), std::string(kLegacyCorrections));
  write_note_file(side("enrichment-cache.json"), legacy_cache());
  open_vault();

  base::log::Capture log;
  speakers_gallery_migration(state);
  // With nowhere to put the vectors, scrubbing these two files would lose them for good. The
  // cache's copy is never lifted, so that file needn't wait.
  EXPECT_EQ(read(side("speakers.json")), legacy_speakers());
  EXPECT_EQ(read(side("corrections.json")), kLegacyCorrections);
  EXPECT_EQ(read(side("enrichment-cache.json")).find("centroid"), std::string::npos);
  EXPECT_TRUE(log.contains(
      Level::info, kMigrationTarget,
      "KVT-1610 migration: lifted 0 legacy centroid(s) into the gallery, scrubbed 1 vault file(s)"));

  // The second run now lifts all four vectors but scrubs two files, because the cache was dealt
  // with in the first.
  open_gallery();
  log.clear();
  speakers_gallery_migration(state);
  EXPECT_EQ(centroids().size(), 4U);
  EXPECT_TRUE(log.contains(
      Level::info, kMigrationTarget,
      "KVT-1610 migration: lifted 4 legacy centroid(s) into the gallery, scrubbed 2 vault file(s)"));
}

TEST_F(LegacyVectorMigrationTest, DamagedFilesAreLeftAndTheOthersStillHandled) {
  add_note(kNote, "a", "./a/transcript.json");
  // The first text breaks off in the middle of the array; the second is valid JSON, but an object
  // where corrections are stored as a list.
  const std::string broken_speakers = R"({"participants": [{"cluster": 0, "centroid": [1)";
  const std::string broken_corrections = R"({"centroid": [1]})";
  write_note_file(side("speakers.json"), broken_speakers);
  write_note_file(side("corrections.json"), broken_corrections);
  write_note_file(side("enrichment-cache.json"), legacy_cache());
  open_vault();
  open_gallery();

  base::log::Capture log;
  speakers_gallery_migration(state);
  EXPECT_EQ(read(side("speakers.json")), broken_speakers);
  EXPECT_EQ(read(side("corrections.json")), broken_corrections);
  EXPECT_EQ(read(side("enrichment-cache.json")).find("centroid"), std::string::npos);
  // The log names the resolved path, which differs from root() when the temporary folder is
  // reached through a symbolic link.
  const auto folder = fs::canonical(root()) / "meetings/a";
  EXPECT_TRUE(log.contains(Level::warn, kMigrationTarget,
                           "KVT-1610 migration: unparseable speakers.json at " +
                               (folder / "speakers.json").string() + "; skipped"));
  EXPECT_TRUE(log.contains(Level::warn, kMigrationTarget,
                           "KVT-1610 migration: unreadable corrections.json in " + folder.string() + ": "));
  EXPECT_TRUE(log.contains(Level::info, kMigrationTarget,
                           "lifted 0 legacy centroid(s) into the gallery, scrubbed 1 vault"));
}

TEST_F(LegacyVectorMigrationTest, AFailedLiftLeavesItsFileForTheNextStart) {
  add_note(kNote, "a", "./a/transcript.json");
  write_note_file(side("speakers.json"), legacy_speakers());
  write_note_file(side("corrections.json"), std::string(kLegacyCorrections));
  open_vault();
  open_gallery();
  // One slot is refused in each file, so both files have one vector that goes in and one that
  // doesn't.
  refuse_slots("'c3', 'le2'");

  base::log::Capture log;
  speakers_gallery_migration(state);
  // One failed vector keeps the whole file as it was, although "c0" from the same file is already
  // stored.
  EXPECT_EQ(read(side("speakers.json")), legacy_speakers());
  EXPECT_EQ(read(side("corrections.json")), kLegacyCorrections);
  EXPECT_EQ(centroids(),
            (std::map<std::string, voiceid::Voiceprint>{{"c0", {0.5F, 1.0F}}, {"lc2", {1.0F, 2.0F}}}));
  EXPECT_TRUE(log.contains(
      Level::warn, kMigrationTarget,
      std::string("KVT-1610 migration: lifting ") + std::string(kNote) + " c3 failed: gallery db: "));
  EXPECT_TRUE(log.contains(Level::warn, kMigrationTarget,
                           std::string("KVT-1610 migration: ") + std::string(kNote) +
                               " partially lifted; leaving speakers.json for a retry"));
  EXPECT_TRUE(log.contains(Level::warn, kMigrationTarget,
                           "KVT-1610 migration: lifting enroll sample failed: gallery db: "));
  EXPECT_TRUE(log.contains(Level::info, kMigrationTarget,
                           "lifted 2 legacy centroid(s) into the gallery, scrubbed 0 vault"));

  // Once the gallery takes them, the next start finishes the job, writing the lifted ones again.
  ASSERT_TRUE(state.gallery_writer->value->connection().execute("DROP TRIGGER refuse"));
  log.clear();
  speakers_gallery_migration(state);
  // "c0" and "lc2" are stored a second time under the same slots, so the map still has four
  // entries while the log counts four lifted.
  EXPECT_EQ(centroids().size(), 4U);
  EXPECT_TRUE(log.contains(Level::info, kMigrationTarget,
                           "lifted 4 legacy centroid(s) into the gallery, scrubbed 2 vault"));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
