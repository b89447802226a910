// Consolidation, the resident extractor and the live corrections replay on a real gallery with a
// deterministic embedder.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "kelvanto/app/pipeline/consolidation.hpp"
#include "kelvanto/app/pipeline/live_corrections.hpp"
#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/voiceid/corrections.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

// A voice is a constant level: 0.1 and 0.3 sound alike, 0.5 and 0.7 are two others.
voiceid::Voiceprint voice_of_level(int tenth) {
  // Each voice is a vector of about unit length, so a dot product of two of them is their cosine
  // similarity. Levels 1 and 3 give 0.99. Level 5 against level 3 gives 0.14, and the remaining
  // pairs give 0, which puts a merge threshold of 0.6 far from either side.
  switch (tenth) {
    case 1:
      return {1.0F, 0.0F, 0.0F};
    case 3:
      return {0.99F, 0.14F, 0.0F};
    case 5:
      return {0.0F, 1.0F, 0.0F};
    // Level 7 lands here, and so does any level without a case of its own, so two unlisted levels
    // would count as one voice.
    default:
      return {0.0F, 0.0F, 1.0F};
  }
}

// The embedder holds no state and its method is const, so one instance can be shared between
// threads and its result depends on the samples alone.
class LevelEmbedder final : public voiceid::SpeakerEmbedder {
 public:
  voiceid::Result<voiceid::Voiceprint> embed(std::span<const float> samples) const override {
    // Without this check the mean below would divide by zero.
    if (samples.empty()) return std::unexpected(voiceid::VoiceIdError::voice_id("empty input"));
    double sum = 0;
    for (const float s : samples) sum += std::abs(s);
    // The mean absolute level times ten is rounded, not truncated: 0.7F is stored slightly below
    // 0.7, so truncation would turn 6.9999999 into 6 instead of 7.
    return voice_of_level(static_cast<int>(std::lround(sum / static_cast<double>(samples.size()) * 10)));
  }
};

// Each (level, milliseconds) piece in turn, at 16 kHz.
std::vector<float> levels(std::initializer_list<std::pair<float, std::uint64_t>> pieces) {
  std::vector<float> out;
  // 16 kHz is 16 samples per millisecond, so a piece of 5000 ms adds 80000 samples.
  for (const auto& [level, ms] : pieces) out.insert(out.end(), ms * 16, level);
  return out;
}

// The gallery opened in SetUp lives inside the temporary directory. The directory is declared
// first and so destroyed last, after the state that holds the gallery.
class SpeakerStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gallery = voiceid::Gallery::open(dir.path() / "data");
    ASSERT_TRUE(gallery) << gallery.error().message();
    // The gallery moves into the state's writer slot, where the code under test finds it. The
    // tests reach the same instance through gallery().
    state.gallery_writer->value.emplace(std::move(*gallery));
  }
  // Dereferences the slot without a check, which is valid once SetUp has filled it.
  voiceid::Gallery& gallery() { return *state.gallery_writer->value; }
  // Returns the new speaker's id. A failed insert throws from value() and so fails the test at
  // once.
  std::int64_t add_voice(const std::string& name, int level) {
    return gallery()
        .add_speaker(name, false, voice_of_level(level), std::nullopt, 5000, std::nullopt)
        .value();
  }

  base::TempDir dir;
  AppState state;
  LevelEmbedder embedder;
};

TEST_F(SpeakerStepsTest, ConsolidationMergesOneVoiceUnlessTheGalleryKnowsTwoPeople) {
  // Each 5 second piece has its own level and matches one turn below, so clusters 0, 1 and 2 have
  // the voices of levels 1, 3 and 5.
  const auto signal = levels({{0.1F, 5000}, {0.3F, 5000}, {0.5F, 5000}});
  const std::vector<voiceid::SpeakerTurn> turns{{0, 5000, 0}, {5000, 10000, 1}, {10000, 15000, 2}};
  // Flattens the turns to tuples so that they can be compared as a whole. Both thresholds are 0.6
  // in each call.
  auto consolidate = [&](const voiceid::SpeakerEmbedder* source,
                         std::optional<std::span<const float>> owner = {}) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> out;
    for (const auto& t : consolidate_speakers(state, source, turns, signal, owner, 0.6F, 0.6F))
      out.emplace_back(t.start_ms, t.end_ms, t.cluster);
    return out;
  };
  using Turns = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>;
  // Without an embedder no voices can be compared, so the turns come back unchanged.
  EXPECT_EQ(consolidate(nullptr), (Turns{{0, 5000, 0}, {5000, 10000, 1}, {10000, 15000, 2}}));

  base::log::Capture log;
  // The two alike clusters become one speaker; touching turns join; indices stay dense.
  EXPECT_EQ(consolidate(&embedder), (Turns{{0, 10000, 0}, {10000, 15000, 1}}));
  EXPECT_TRUE(log.contains(
      base::log::Level::info, kTarget,
      "consolidate: within-meeting consolidation 3 -> 2 speaker(s) (merge≥0.6, owner-dedup≥0.6)"));

  // The owner's own voice on the diarized lane is dropped.
  const auto owner = levels({{0.5F, 6000}});
  // The owner's level 5 equals the voice of cluster 2, a similarity of 1 against the threshold of
  // 0.6. The log names the cluster by its number before renumbering, hence {2}.
  EXPECT_EQ(consolidate(&embedder, owner), (Turns{{0, 10000, 0}}));
  EXPECT_TRUE(log.contains(base::log::Level::debug, "kelvanto_diarize::consolidate",
                           "diarize: consolidate dropping 1 owner-lane cluster(s) {2} from the transcript"));

  // Known as two different people, the alike clusters stay apart.
  add_voice("Ana", 1);
  // Ben's voice is 0.99 similar to Ana's, so similarity alone would still merge clusters 0 and 1.
  // The gallery entries are what changes the result from the earlier call.
  add_voice("Ben", 3);
  EXPECT_EQ(consolidate(&embedder), (Turns{{0, 5000, 0}, {5000, 10000, 1}, {10000, 15000, 2}}));
}

TEST_F(SpeakerStepsTest, TheResidentExtractorLoadsOnceAndRetriesAfterAFailure) {
  // The loader runs on threads a and b below, so the counter and the switch it reads are atomic.
  std::atomic<int> loads{0};
  std::atomic<bool> fail{true};
  state.resident_extractor->loader =
      [&](const fs::path&) -> voiceid::Result<std::shared_ptr<const voiceid::SpeakerEmbedder>> {
    ++loads;
    // The pause keeps a load in progress long enough for the second thread to ask while the first
    // is still loading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail)
      return std::unexpected(voiceid::VoiceIdError::voice_id("init sherpa embedding extractor: broken"));
    return std::make_shared<LevelEmbedder>();
  };
  base::log::Capture log;
  // A failed load gives null and is not remembered as final: the calls after it run the loader
  // again.
  EXPECT_EQ(resident_embedding_extractor(state, "emb.onnx"), nullptr);
  EXPECT_TRUE(log.contains(base::log::Level::warn, kTarget, "voice fingerprint engine unavailable: "));
  fail = false;
  std::shared_ptr<const voiceid::SpeakerEmbedder> first;
  std::shared_ptr<const voiceid::SpeakerEmbedder> second;
  std::thread a([&] { first = resident_embedding_extractor(state, "emb.onnx"); });
  std::thread b([&] { second = resident_embedding_extractor(state, "emb.onnx"); });
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // One failed load plus one that both threads share. A count of 3 would mean that each thread had
  // built its own extractor.
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(log.contains(base::log::Level::info, kTarget,
                           "voice-id: built resident embedding extractor (reused across notes)"));

  // An idle extractor is let go; a holder keeps its reference; the next user loads anew.
  EXPECT_FALSE(release_idle_extractor(*state.resident_extractor, std::chrono::hours(1)));
  // With a limit of zero the extractor counts as idle at once, even though this test still holds
  // references to it.
  EXPECT_TRUE(release_idle_extractor(*state.resident_extractor, std::chrono::seconds(0)));
  EXPECT_TRUE(first->embed(std::vector<float>(10, 0.1F)).has_value());
  // The test still holds the old extractor, so its address cannot be reused and unequal pointers
  // prove a new object.
  EXPECT_NE(resident_embedding_extractor(state, "emb.onnx"), first);
  EXPECT_EQ(loads, 3);
}

TEST_F(SpeakerStepsTest, LiveCorrectionsRenameTheirParticipantAndMoveTheirVectors) {
  const fs::path folder = dir.path() / "note";
  fs::create_directories(folder);
  const auto ana = add_voice("Ana", 5);
  std::vector<voiceid::Participant> participants(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    participants[i].cluster = i;
    participants[i].label = "Participant " + std::to_string(i + 1);
    // 2 * i + 1 gives clusters 0, 1 and 2 the voices of levels 1, 3 and 5. Their speech lies at 0
    // to 5000, 10000 to 15000 and 20000 to 25000 ms.
    participants[i].fingerprint = voice_of_level(static_cast<int>(2 * i + 1));
    participants[i].samples_ms = {{i * 10000ULL, i * 10000ULL + 5000}};
  }
  participants[2].user_named = true;
  participants[2].label = "Named by hand";
  // An open suggestion on cluster 0, which must be gone once a correction has named that
  // participant.
  participants[0].suggestion = voiceid::Suggestion{ana, "Ana", 0.4F, 0.1F, false};
  // By voice: the first correction sounds like cluster 1; the second, without a voice, overlaps
  // cluster 0 in time; the third would fit the user-named cluster 2 only.
  std::vector<voiceid::LiveCorrection> corrections(3);
  // Its span of 90000 to 95000 ms overlaps no participant, so a match can come from the voice
  // alone.
  corrections[0] = {
      4, voice_of_level(3), {{90000, 95000}}, ana, "Ana", voiceid::EnrollSample{voice_of_level(5), 20000}};
  corrections[1] = {5, {}, {{0, 4000}}, std::nullopt, "Cleo", std::nullopt};
  // The span fits cluster 2 exactly, so the name given by hand is the reason it is not applied.
  // Its sample vector must still move to the gallery.
  corrections[2] = {
      6, {}, {{20000, 25000}}, std::nullopt, "Dan", voiceid::EnrollSample{voice_of_level(7), 20001}};
  // Saved before the call, because the corrections are read from the folder of the speakers path
  // passed below.
  ASSERT_TRUE(voiceid::save_corrections(folder, corrections));

  base::log::Capture log;
  apply_live_corrections(state, "n1", folder / "speakers.json", participants);
  EXPECT_EQ(participants[1].label, "Ana");
  EXPECT_EQ(participants[1].speaker_id, ana);
  EXPECT_EQ(participants[0].label, "Cleo");
  // The correction to Cleo carries a name but no person id, so the participant gets no gallery
  // speaker.
  EXPECT_EQ(participants[0].speaker_id, std::nullopt);
  EXPECT_EQ(participants[0].attribution, "manual");
  EXPECT_TRUE(participants[0].matched && participants[0].user_named);
  EXPECT_FALSE(participants[0].suggestion);
  EXPECT_EQ(participants[2].label, "Named by hand");
  EXPECT_TRUE(log.contains(base::log::Level::info, kTarget,
                           "applied 2/3 durable live speaker correction(s) to finalized note"));
  EXPECT_TRUE(log.contains(base::log::Level::info, kTarget,
                           "voice-id: finalized 1 authoritative consented correction sample(s) for note n1"));
  // The vectors now live in the gallery; the file keeps everything else.
  const auto slots = voiceid::Gallery::note_centroids(gallery().connection(), "n1").value();
  // Slot names end in the correction's live speaker number: lc4 holds the voice of correction 4
  // and le4 its enrollment sample.
  EXPECT_EQ(slots.at("lc4"), voice_of_level(3));
  EXPECT_EQ(slots.at("le4"), voice_of_level(5));
  EXPECT_EQ(slots.at("le6"), voice_of_level(7));
  const auto scrubbed = voiceid::load_corrections_strict(folder).value();
  ASSERT_EQ(scrubbed.size(), 3U);
  EXPECT_TRUE(scrubbed[0].centroid.empty());
  EXPECT_TRUE(scrubbed[0].enroll_sample->centroid.empty());
  // Scrubbing empties the vector but keeps the sample's speech length.
  EXPECT_EQ(scrubbed[0].enroll_sample->speech_ms, 20000U);
  EXPECT_EQ(scrubbed[0].name, "Ana");

  // A second run restores the vectors from the gallery, leaves the file and adds no sample.
  const auto file = folder / "corrections.json";
  std::ifstream in(file);
  const std::string before{std::istreambuf_iterator<char>(in), {}};
  auto again = participants;
  // The first run marked the corrected participants as user named, which would protect them now.
  // The flag is reset so that it stays on the one named by hand.
  for (auto& p : again) p.user_named = p.label == "Named by hand";
  // Clears the first run's lines, otherwise the check for a missing sample line would find the old
  // one.
  log.clear();
  apply_live_corrections(state, "n1", folder / "speakers.json", again);
  EXPECT_EQ(again[1].label, "Ana");
  EXPECT_FALSE(log.contains(base::log::Level::info, kTarget, "authoritative"));
  std::ifstream in_after(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in_after), {}), before);
  const auto samples = voiceid::Gallery::list_samples(gallery().connection(), ana).value();
  // Counts Ana's samples that come from this note: one after two runs, so the enrollment is not
  // repeated.
  EXPECT_EQ(
      std::ranges::count(samples, std::optional<std::string>("n1"), &voiceid::VoiceSample::source_note_id),
      1);

  // A file that does not read is reported and never rewritten.
  std::ofstream(file, std::ios::trunc) << "[{\"live_speaker\": ";
  apply_live_corrections(state, "n1", folder / "speakers.json", again);
  EXPECT_TRUE(log.contains(base::log::Level::warn, kTarget, "could not read live speaker corrections for "));
  std::ifstream damaged(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(damaged), {}), "[{\"live_speaker\": ");
}

}  // namespace
}  // namespace kelvanto::app::pipeline
