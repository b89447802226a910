/*
 * Checks how cluster fingerprints are compared with a gallery of known voices and how the outcome
 * turns into labels, suggestions and calendar offers on participants. Most inputs are unit vectors
 * at a chosen cosine from kQuery, so the expected scores can be read straight from the test data.
 * The later tests start from participants that already carry a label or suggestion and check what
 * each step changes and what it must leave alone.
 */
#include "kelvanto/voiceid/matcher.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvanto::voiceid {
namespace {

using Kind = MatchOutcome::Kind;

// A unit vector at the given cosine from (1, 0, 0), off in the direction of axis `side`.
Voiceprint voiceprint_at(float c, int side = 1) {
  // The rest of the unit length goes on axis 1 or 2, so two vectors can have the same cosine to
  // kQuery and still differ from each other. A side of 0 would overwrite c.
  Voiceprint v{c, 0.0F, 0.0F};
  v[static_cast<std::size_t>(side)] = std::sqrt(1.0F - c * c);
  return v;
}

const Voiceprint kQuery{1.0F, 0.0F, 0.0F};

GalleryVoice voice(std::int64_t id, std::string name, std::vector<Voiceprint> exemplars,
                   bool is_self = false) {
  return GalleryVoice{id, std::move(name), is_self, std::move(exemplars)};
}

TEST(MatchClusters, ThresholdsDecideBetweenConfidentSuggestedAndUnmatched) {
  const std::vector<GalleryVoice> one{voice(7, "Ana", {kQuery})};
  const std::vector<ClusterInput> clusters{{"c0", kQuery}};
  MatchConfig config{3, 0.5F, 0.1F, true};
  // With no second voice to compare against, the margin is the score itself, so both numbers are
  // 1.0.
  EXPECT_EQ(match_clusters(clusters, one, config, nullptr)[0].outcome,
            (MatchOutcome{Kind::Confident, 7, "Ana", 1.0F, 1.0F}));
  config.auto_attribution = false;
  EXPECT_EQ(match_clusters(clusters, one, config, nullptr)[0].outcome.kind, Kind::Suggested);
  config = {0, 1.0F, 0.1F, true};  // a best score equal to tau_abs is no match
  EXPECT_EQ(match_clusters(clusters, one, config, nullptr)[0].outcome.kind, Kind::Unmatched);
  config = {1, 0.5F, 1.0F, true};  // a margin equal to tau_margin only suggests
  EXPECT_EQ(match_clusters(clusters, one, config, nullptr)[0].outcome.kind, Kind::Suggested);

  // A scores 0.5 and B 1.0, so B wins with a margin of 0.5, well over the 0.1 asked for.
  const std::vector<GalleryVoice> two{voice(1, "A", {voiceprint_at(0.5F)}), voice(2, "B", {kQuery})};
  const auto margin = match_clusters(clusters, two, {3, 0.4F, 0.1F, true}, nullptr)[0].outcome;
  EXPECT_EQ(margin.speaker_id, 2);
  EXPECT_NEAR(margin.margin, 0.5F, 1e-6);
  // An empty fingerprint scores against nothing.
  EXPECT_EQ(match_clusters(std::vector<ClusterInput>{{"e", {}}}, two, config, nullptr)[0].outcome.kind,
            Kind::Unmatched);
}

TEST(MatchClusters, OneVoiceNamesOneClusterConfidently) {
  const std::vector<GalleryVoice> voices{voice(1, "A", {kQuery})};
  const MatchConfig config{3, 0.3F, 0.1F, true};
  // Against the one voice these score 0.8, 0.9, 0.9 and 0.1 with tau_abs at 0.3. The first three
  // all pass, but a voice may be given confidently to one cluster, so the others drop to a
  // suggestion of the same voice. Results keep the order and labels of the input.
  const std::vector<ClusterInput> clusters{{"c0", voiceprint_at(0.8F)},
                                           {"c1", voiceprint_at(0.9F)},
                                           {"c2", voiceprint_at(0.9F, 2)},
                                           {"c3", voiceprint_at(0.1F)}};
  const auto matches = match_clusters(clusters, voices, config, nullptr);
  EXPECT_EQ(matches[0].outcome.kind, Kind::Suggested);
  EXPECT_EQ(matches[1].outcome.kind, Kind::Confident);  // equal scores: the earlier cluster keeps it
  EXPECT_EQ(matches[2].outcome.kind, Kind::Suggested);
  EXPECT_EQ(matches[2].outcome.speaker_id, 1);
  EXPECT_EQ(matches[3].outcome.kind, Kind::Unmatched);
  EXPECT_EQ(matches[3].label, "c3");
}

// The label "old" shows whether a step has rewritten it, and the default of 10 s of reliable
// speech is enough for a suggestion to be made.
Participant participant(std::uint32_t cluster, Voiceprint fingerprint, std::uint64_t reliable = 10'000) {
  Participant p;
  p.cluster = cluster;
  p.label = "old";
  p.fingerprint = std::move(fingerprint);
  p.reliable_speech_ms = reliable;
  p.total_speech_ms = reliable;
  return p;
}

TEST(IdentifyClusters, LabelsAndKeepsUserNames) {
  const std::vector<GalleryVoice> voices{voice(1, "Ana", {kQuery}, true),
                                         voice(2, "Bo", {Voiceprint{0.0F, 1.0F, 0.0F}})};
  const MatchConfig config{3, 0.5F, 0.1F, true};
  auto named = participant(3, {0.0F, 0.0F, 1.0F});
  named.user_named = true;
  named.label = "Cy";
  named.attribution = "manual";
  // Cluster 0 is Ana's voice, cluster 1 is at right angles to both voices, and cluster 2 is at
  // about 0.99 to Bo but with 5,999 ms of reliable speech. Cluster 3 was named by the user and
  // must come through unchanged.
  const std::vector<Participant> stored{participant(0, kQuery), participant(1, {0.0F, 0.0F, 1.0F}),
                                        participant(2, {0.0F, 0.99F, 0.141F}, 5'999), named};
  auto suggested = stored;
  // Cosines stay within -1 to 1, so a margin can't exceed 2.0 and no match here becomes confident.
  // Participant 0 therefore gets a number and a suggestion instead of Ana's name.
  const auto fresh = identify_clusters(stored, voices, {3, 0.5F, 2.0F, true}, nullptr, 2.0F);
  EXPECT_EQ(fresh[0].label, "Participant 1");
  ASSERT_TRUE(fresh[0].suggestion.has_value());
  EXPECT_EQ(fresh[0].suggestion->speaker_id, 1);
  EXPECT_EQ(fresh[1].label, "Participant 2");
  EXPECT_FALSE(fresh[2].suggestion.has_value());  // too little reliable speech
  EXPECT_FALSE(fresh[2].overlap_suspect);
  EXPECT_EQ(fresh[3].label, "Cy");
  EXPECT_TRUE(fresh[3].user_named);
  EXPECT_EQ(fresh[3].attribution, "manual");

  const auto confident = identify_clusters(stored, voices, config, nullptr, 2.0F);
  EXPECT_EQ(confident[0].label, "Ana");
  EXPECT_TRUE(confident[0].matched && confident[0].is_self);
  EXPECT_EQ(confident[0].attribution, "auto");
  // Numbers go to unnamed participants in turn, not by cluster: with cluster 0 now called Ana,
  // cluster 1 moves from "Participant 2" to "Participant 1".
  EXPECT_EQ(confident[1].label, "Participant 1");
  // The short speech that held back a suggestion above doesn't hold back a confident match.
  EXPECT_EQ(confident[2].label, "Bo");
  EXPECT_EQ(confident[2].cluster, 2U);
}

TEST(ResolveMatchConflicts, RetargetsAWeakSuggestionToTheOneExpectedVoice) {
  const std::vector<GalleryVoice> voices{voice(1, "A", {voiceprint_at(0.9F)}),
                                         voice(2, "B", {voiceprint_at(0.885F, 2)}),
                                         voice(3, "C", {voiceprint_at(0.2F)})};
  const MatchConfig config{3, 0.5F, 0.1F, true};
  auto p = participant(0, kQuery);
  // The margin of 0.01 is under tau_margin, which makes this a weak suggestion that other evidence
  // may overturn.
  p.suggestion = Suggestion{1, "A", 0.9F, 0.01F, false};
  std::vector<Participant> participants{p};
  // With nobody expected there is nothing to weigh against the suggestion, so it stays as it is.
  resolve_match_conflicts(participants, voices, {}, config, nullptr);
  EXPECT_EQ(participants[0].suggestion, p.suggestion);
  // A is not expected. Of the two that are, B scores 0.885 and C 0.2, which is below tau_abs, so
  // the suggestion moves to B. Its margin is then measured against the better-scoring A: 0.885 -
  // 0.9 is about -0.015, hence the negative value below.
  resolve_match_conflicts(participants, voices, {2, 3}, config, nullptr);
  ASSERT_TRUE(participants[0].suggestion.has_value());
  EXPECT_EQ(participants[0].suggestion->speaker_id, 2);
  EXPECT_TRUE(participants[0].suggestion->from_calendar);
  EXPECT_LT(participants[0].suggestion->margin, 0.0F);

  // An expected suggested voice is only marked.
  participants = {p};
  resolve_match_conflicts(participants, voices, {1}, config, nullptr);
  EXPECT_EQ(participants[0].suggestion->speaker_id, 1);
  EXPECT_TRUE(participants[0].suggestion->from_calendar);
  // A participant with an empty fingerprint is passed over.
  participants = {p};
  participants[0].fingerprint.clear();
  resolve_match_conflicts(participants, voices, {2}, config, nullptr);
  EXPECT_EQ(participants[0].suggestion, p.suggestion);
}

TEST(BuildParticipants, OffersTheRemainingAttendeesToOpenParticipants) {
  auto open = [](std::size_t n) {
    std::vector<Participant> ps;
    for (std::size_t i = 0; i < n; ++i) ps.push_back(participant(static_cast<std::uint32_t>(i), kQuery));
    return ps;
  };
  auto attendees = [](std::size_t n) {
    std::vector<CalendarCandidate> cs;
    for (std::size_t i = 0; i < n; ++i)
      cs.push_back({"Person " + std::to_string(i), std::nullopt, std::nullopt});
    return cs;
  };
  // Seven remaining attendees are too many to offer, while six are still listed in full. With
  // several names to choose from, the offer is not marked deductive.
  auto seven = open(7);
  build_participants(seven, attendees(7));
  EXPECT_FALSE(seven[0].calendar_suggestion.has_value());
  auto six = open(6);
  build_participants(six, attendees(6));
  ASSERT_TRUE(six[5].calendar_suggestion.has_value());
  EXPECT_FALSE(six[5].calendar_suggestion->deductive);
  EXPECT_EQ(six[5].calendar_suggestion->candidates.size(), 6U);

  // Ana Lee is taken because names match despite the double space, and Bo because his speaker id 4
  // belongs to the matched participant, whatever its label says. That leaves Cy for the one open
  // participant, which makes the offer deductive.
  auto two = open(2);
  two[0].matched = true;
  two[0].label = "Ana  Lee";
  two[0].speaker_id = 4;
  build_participants(
      two, std::vector<CalendarCandidate>{
               {"Ana Lee", std::nullopt, std::nullopt}, {"Bo", std::nullopt, 4}, {"Cy", "cy", std::nullopt}});
  ASSERT_TRUE(two[1].calendar_suggestion.has_value());
  EXPECT_TRUE(two[1].calendar_suggestion->deductive);
  EXPECT_EQ(two[1].calendar_suggestion->candidates,
            (std::vector<CalendarCandidate>{{"Cy", "cy", std::nullopt}}));
}

TEST(CarryOverAndGalleryHits, Basics) {
  // The fingerprint is left empty, so the name can be carried over by cluster number alone.
  // Participant 0 has no user-named counterpart and keeps its label, while participant 1 takes the
  // name and loses its suggestion.
  auto old = participant(1, {});
  old.user_named = true;
  old.label = "Named";
  old.attribution = "manual";
  std::vector<Participant> fresh{participant(0, kQuery), participant(1, kQuery)};
  fresh[1].suggestion = Suggestion{};
  carry_over_user_named_participants(fresh, std::vector{old});
  EXPECT_EQ(fresh[0].label, "old");
  EXPECT_EQ(fresh[1].label, "Named");
  EXPECT_TRUE(fresh[1].user_named);
  EXPECT_FALSE(fresh[1].suggestion.has_value());

  // Both voices score 1.0 for profile 0, and id 3 wins although it is listed second. Profile 1
  // sits at the 0.6 threshold, which is not enough for a hit, and profile 2 has no fingerprint to
  // score.
  const std::vector<GalleryVoice> voices{voice(5, "A", {kQuery}), voice(3, "B", {kQuery})};
  const std::vector<SpeakerProfile> profiles{
      {0, kQuery, {}, 0, 0, 0, 0}, {1, voiceprint_at(0.6F), {}, 0, 0, 0, 0}, {2, {}, {}, 0, 0, 0, 0}};
  EXPECT_EQ(gallery_hits(profiles, voices, 3, nullptr, 0.6F),
            (std::vector<std::pair<std::uint32_t, std::int64_t>>{{0, 3}}));
  EXPECT_TRUE(gallery_hits(profiles, {}, 3, nullptr, 0.6F).empty());
}

}  // namespace
}  // namespace kelvanto::voiceid
