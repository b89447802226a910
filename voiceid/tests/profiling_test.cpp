/*
 * Checks how speaker turns and their audio become one profile per cluster: which turns count,
 * which are left out of the fingerprint and what is sent to the embedder. No model is needed,
 * because audio_of paints voice numbers into the samples and ScriptedEmbedder reads them back as
 * fixed directions. The embedder also records its calls and their sizes, so the tests can tell
 * per-turn embeddings from the pooled one. A log capture has to exist before the build whose
 * message it checks.
 */
#include "kelvanto/voiceid/profiling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "kelvanto/base/log.hpp"

namespace kelvanto::voiceid {
namespace {

// Audio whose samples carry the number of the voice speaking; the embedder maps a stretch of one
// voice to that voice's direction and anything mixed to a fixed one.
class ScriptedEmbedder final : public SpeakerEmbedder {
 public:
  // A number that is not in the map gets (1, 0, 0), and that includes the 0 of silence when no
  // entry is set for it.
  std::map<int, Voiceprint> voices;
  mutable std::atomic<int> calls{0};
  // Sample counts in call order. Mutable, like the counter, because embed is const.
  mutable std::vector<std::size_t> sizes;
  bool fail = false;

  // The call is recorded before anything else, so failing and empty calls count too. Empty input
  // has to return before samples.front(), which is undefined on an empty span. The first sample
  // then sets the voice, and one sample of another voice is enough for the mixed result.
  Result<Voiceprint> embed(std::span<const float> samples) const override {
    ++calls;
    sizes.push_back(samples.size());
    if (fail)
      return std::unexpected(VoiceIdError::voice_id("compute embedding: Embedding extractor is not ready"));
    if (samples.empty()) return Voiceprint{0.0F, 0.0F, 1.0F};
    const int voice = static_cast<int>(samples.front());
    for (const float s : samples) {
      if (static_cast<int>(s) != voice) return Voiceprint{0.5F, 0.5F, 0.5F};
    }
    const auto found = voices.find(voice);
    return found != voices.end() ? found->second : Voiceprint{1.0F, 0.0F, 0.0F};
  }
};

// There are 16 samples per millisecond. What no mark covers stays 0, turns running past the end
// are clipped, and a later mark overwrites an earlier one.
std::vector<float> audio_of(std::size_t ms, const std::vector<std::pair<SpeakerTurn, int>>& marks) {
  std::vector<float> audio(ms * 16, 0.0F);
  for (const auto& [turn, voice] : marks) {
    for (std::size_t i = turn.start_ms * 16; i < turn.end_ms * 16 && i < audio.size(); ++i)
      audio[i] = float(voice);
  }
  return audio;
}

TEST(SortRanges, LongestFirstThenEarliest) {
  // The lengths are 2000, 500, 2000 and 8900 ms, so the two of 2000 ms are ordered by their start.
  std::vector<TimeRange> ranges{{9000, 11000}, {0, 500}, {5000, 7000}, {100, 9000}};
  sort_ranges_longest_first(ranges);
  EXPECT_EQ(ranges, (std::vector<TimeRange>{{100, 9000}, {5000, 7000}, {9000, 11000}, {0, 500}}));
}

TEST(BuildSpeakerProfiles, MinimumSpeechSelectionAndSampleRanges) {
  ScriptedEmbedder embedder;
  // Against a minimum of 1500 ms, cluster 0 has 1499 and is dropped, while cluster 1 has exactly
  // 1500 and is kept. Cluster 2 comes first in the turns but last in the result, which is ordered
  // by cluster number.
  const std::vector<SpeakerTurn> turns{
      {0, 45000, 2}, {45000, 46000, 2}, {46000, 47499, 0}, {47500, 49000, 1}, {49000, 49000, 1}};
  const auto audio = audio_of(50000, {});
  ProfileOptions options{1500, 0.5F, 1, std::nullopt, nullptr};
  const auto profiles = build_speaker_profiles(turns, audio, embedder, options);
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 2U);  // cluster 0 is a millisecond short
  EXPECT_EQ((*profiles)[0].cluster, 1U);
  EXPECT_EQ((*profiles)[0].total_speech_ms, 1500U);
  EXPECT_EQ((*profiles)[0].turn_count, 1U);  // the empty turn is ignored
  const auto& long_one = (*profiles)[1];
  EXPECT_EQ(long_one.cluster, 2U);
  EXPECT_EQ(long_one.excluded_ms, 0U);
  // The 1 s turn of this cluster is not counted as reliable speech, and with room for one sample
  // range just the longest is listed.
  EXPECT_EQ(long_one.reliable_speech_ms, 45000U);
  EXPECT_EQ(long_one.sample_ranges, (std::vector<TimeRange>{{0, 45000}}));
  // Two pooled calls, the long turn cut to its first 30 s; no per-turn embedding.
  EXPECT_EQ(embedder.calls, 2);
  EXPECT_EQ(embedder.sizes.back(), 30000U * 16);
}

TEST(BuildSpeakerProfiles, LeavesOutTheTurnThatDisagrees) {
  ScriptedEmbedder embedder;
  embedder.voices = {{1, {1.0F, 0.0F, 0.0F}}, {2, {0.0F, 1.0F, 0.0F}}};
  std::vector<SpeakerTurn> turns;
  std::vector<std::pair<SpeakerTurn, int>> marks;
  // Turns of 2 s start every 3 s. The first three carry voice 1 and the last voice 2, at right
  // angles to it, so the last is the one to leave out.
  for (int i = 0; i < 4; ++i) {
    const SpeakerTurn turn{static_cast<std::uint64_t>(i) * 3000, static_cast<std::uint64_t>(i) * 3000 + 2000,
                           0};
    turns.push_back(turn);
    marks.emplace_back(turn, i == 3 ? 2 : 1);
  }
  turns.push_back({20000, 21999, 0});  // 1,999 ms: never embedded on its own
  const auto audio = audio_of(30000, marks);
  base::log::Capture log;
  const auto profiles = build_speaker_profiles(turns, audio, embedder, {0, 0.5F, 10, std::nullopt, nullptr});
  ASSERT_TRUE(profiles.has_value());
  const auto& p = profiles->front();
  EXPECT_EQ(p.excluded_ms, 2000U);
  // Three agreeing turns plus the 1,999 ms one, which is kept although it was never checked by
  // itself.
  EXPECT_EQ(p.sample_ranges.size(), 4U);
  EXPECT_EQ(std::count(p.sample_ranges.begin(), p.sample_ranges.end(), TimeRange{9000, 11000}), 0);
  EXPECT_EQ(embedder.calls, 5);                              // four long turns and the pool
  EXPECT_EQ(p.fingerprint, (Voiceprint{0.5F, 0.5F, 0.5F}));  // the pool mixes voice 1 and silence
  EXPECT_TRUE(
      log.contains(base::log::Level::info, "kelvanto_voiceid::profiling",
                   "voiceid: cluster 0 excluded 2000 ms of overlapping-speech audio from its fingerprint"));

  // A cluster that does not agree with itself is not pruned.
  ScriptedEmbedder scattered;
  scattered.voices = {{1, {1.0F, 0.0F, 0.0F}}, {2, {0.0F, 1.0F, 0.0F}}, {3, {0.0F, 0.0F, 1.0F}}};
  // The long turns now carry voices 1, 2, 3 and 2, so no clear majority is left to judge an
  // outlier by.
  marks[1].second = 2;
  marks[2].second = 3;
  const auto loose =
      build_speaker_profiles(turns, audio_of(30000, marks), scattered, {0, 0.5F, 10, std::nullopt, nullptr});
  EXPECT_EQ(loose->front().excluded_ms, 0U);

  // An embedding error ends the whole build and is passed on, rather than costing just the one
  // cluster its profile.
  embedder.fail = true;
  const auto failed = build_speaker_profiles(turns, audio, embedder, {0, 0.5F, 10, std::nullopt, nullptr});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "voiceid: compute embedding: Embedding extractor is not ready");
}

TEST(BuildSpeakerProfiles, LeavesOutTurnsThatSoundLikeTheOwner) {
  ScriptedEmbedder embedder;
  // Voice 2 is still close to voice 1, at a cosine of 0.85. Against the owner's voiceprint given
  // below it reaches about 0.88, while voice 1 reaches 0.5, so the 2500 ms of the first turn are
  // the ones excluded.
  embedder.voices = {{1, {1.0F, 0.0F, 0.0F}}, {2, {0.85F, 0.527F, 0.0F}}};
  std::vector<SpeakerTurn> turns;
  std::vector<std::pair<SpeakerTurn, int>> marks;
  for (int i = 0; i < 4; ++i) {
    const SpeakerTurn turn{static_cast<std::uint64_t>(i) * 3000, static_cast<std::uint64_t>(i) * 3000 + 2500,
                           0};
    turns.push_back(turn);
    marks.emplace_back(turn, i == 0 ? 2 : 1);
  }
  const auto audio = audio_of(20000, marks);
  ProfileOptions options{0, 0.5F, 10, Voiceprint{0.5F, 0.866F, 0.0F}, nullptr};
  const auto profiles = build_speaker_profiles(turns, audio, embedder, options);
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(profiles->front().excluded_ms, 2500U);
}

TEST(BuildSpeakerProfiles, TurnsBeyondTheAudioGiveNoProfile) {
  ScriptedEmbedder embedder;
  // The audio lasts 1 s and both turns start after 100 s. That is not an error: the build succeeds
  // with no profile and logs a warning.
  const std::vector<SpeakerTurn> turns{{100000, 104000, 0}, {105000, 106000, 0}};
  base::log::Capture log;
  const auto profiles =
      build_speaker_profiles(turns, audio_of(1000, {}), embedder, {0, 0.5F, 1, std::nullopt, nullptr});
  ASSERT_TRUE(profiles.has_value());
  EXPECT_TRUE(profiles->empty());
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_TRUE(log.contains(
      base::log::Level::warn, "kelvanto_voiceid::profiling",
      "voiceid: cluster 0 produced no poolable audio from 2 range(s) — speaker fingerprint dropped, "
      "cannot be identified"));
  // With three long turns past the end, each reaches the embedder as empty input.
  const std::vector<SpeakerTurn> three{{100000, 104000, 0}, {105000, 108000, 0}, {110000, 113000, 0}};
  (void)build_speaker_profiles(three, audio_of(1000, {}), embedder, {0, 0.5F, 1, std::nullopt, nullptr});
  // The run above made no calls, so these three are the per-turn ones, and no pooled call follows
  // them.
  EXPECT_EQ(embedder.sizes, (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace kelvanto::voiceid
