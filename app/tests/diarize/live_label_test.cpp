// Following and naming live speakers on scripted window speakers; every number is exact in f32.
#include "kelvanto/app/diarize/live_label.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../src/diarize/live_naming.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using diarize::LiveBand;
using diarize::WindowSpeaker;
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Feeds hand-made window speakers through tracking and naming and checks the numbers, statistics
// and names that come out. Tracking maps each window's speakers onto numbers that last for the
// whole recording and adds to their speech, embedding sums and pieces. Naming then compares those
// statistics with gallery voices and commits a name after repeated matches. Both work on state
// kept between passes, so the order of windows decides the result. The last test covers the event
// built from that state.
WindowSpeaker speaker(Spans spans, std::vector<float> centroid) {
  const std::size_t pooled = centroid.empty() ? 0 : 1;
  return {std::move(spans), std::move(centroid), pooled};
}

// Holds everything that lasts from window to window, so successive passes on one object act as one
// recording.
struct Live {
  LiveTrackerState tracker;
  LiveLabelState labels;
  std::vector<voiceid::GalleryVoice> voices;
  voiceid::MatchConfig config{.top_k = 3, .tau_abs = 0.5f, .tau_margin = 0.02f, .auto_attribution = true};

  std::optional<WindowPassResult> pass(const std::vector<WindowSpeaker>& speakers) {
    return track_window_speakers(speakers, tracker, nullptr, labels, voices, config);
  }
  // The tracked number each window speaker's first band went to.
  std::vector<std::uint32_t> numbers(const std::vector<WindowSpeaker>& speakers) {
    const auto result = pass(speakers);
    std::vector<std::uint32_t> out;
    for (const auto& s : speakers) {
      // Finds the band by the exact start and end of the speaker's first span. A speaker without
      // such a band adds nothing, which shows up as a shorter list.
      for (const auto& band : result->window_bands) {
        if (band.start_ms == s.spans.front().first && band.end_ms == s.spans.front().second) {
          out.push_back(band.speaker);
          break;
        }
      }
    }
    return out;
  }
};

TEST(LiveTracking, SecondWindowReusesTheSpeakersOfTheFirst) {
  Live live;
  EXPECT_EQ(live.numbers({speaker({{0, 3000}}, {1, 0, 0}), speaker({{3000, 6000}}, {0, 1, 0})}),
            (std::vector<std::uint32_t>{0, 1}));
  // Similarities 0.8 with speaker 0 and 0.6 with speaker 1, nothing across.
  EXPECT_EQ(live.numbers({speaker({{8000, 11000}}, {4, 0, 3}), speaker({{11000, 14000}}, {0, 3, 4})}),
            (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(live.tracker.tracked.size(), 2u);
  // c + (x − c) / count; a new speaker already counts its own window twice.
  EXPECT_EQ(live.tracker.tracked[0].centroid, (std::vector<float>{2, 0, 1}));
  EXPECT_EQ(live.tracker.tracked[0].count, 3u);
}

TEST(LiveTracking, UnmatchedSpeakersFollowTheFallbackRules) {
  // In the first case the similarities are 0.8 and 0.6 for one speaker and 2/3 with both tracked
  // speakers for the other. The 0.8 pair is taken first, which leaves speaker 1 for the other at
  // 2/3. In the next two cases (4,0,3) has 0.8 with speaker 0, already taken by an exact match,
  // and 0 with speaker 1. From there its speech decides: 2000 ms makes a new speaker, 1999 ms does
  // not.
  struct Case {
    const char* what;
    std::vector<WindowSpeaker> second;
    // The fourth case has about −0.24 with speaker 0 and −0.97 with speaker 1, so it joins speaker
    // 0. In the last case even 10 s of speech makes no new speaker without an embedding.
    std::vector<std::uint32_t> expected;
    std::size_t tracked_after;
  };
  // After the first window: speaker 0 along x, speaker 1 along y.
  const std::vector<Case> cases = {
      {"the better match takes speaker 0, the other its next pair",
       {speaker({{10000, 13000}}, {4, 3, 0}), speaker({{13000, 16000}}, {2, 2, 1})},
       {0, 1},
       2},
      {"the loser of speaker 0 with 2 s of speech and no pair left is new",
       {speaker({{10000, 13000}}, {1, 0, 0}), speaker({{13000, 15000}}, {4, 0, 3})},
       {0, 2},
       3},
      {"with 1999 ms it joins the most similar, however low",
       {speaker({{10000, 13000}}, {1, 0, 0}), speaker({{13000, 14999}}, {4, 0, 3})},
       {0, 0},
       2},
      {"below the threshold and short: the most similar even below 0",
       {speaker({{10000, 11999}}, {-1, -4, 0})},
       {0},
       2},
      {"no embedding: the most recently created speaker", {speaker({{10000, 20000}}, {})}, {1}, 2},
  };
  for (const auto& c : cases) {
    // Every case starts from the same two speakers; shared state would let one case move the
    // centroids of the next.
    Live live;
    (void)live.pass({speaker({{0, 3000}}, {1, 0, 0}), speaker({{3000, 6000}}, {0, 1, 0})});
    EXPECT_EQ(live.numbers(c.second), c.expected) << c.what;
    EXPECT_EQ(live.tracker.tracked.size(), c.tracked_after) << c.what;
  }
}

TEST(LiveTracking, AFirstSpeakerWithoutEmbeddingBecomesSpeakerZero) {
  Live live;
  // With nobody tracked yet there is no one to fall back on, so even 500 ms without an embedding
  // creates a speaker.
  EXPECT_EQ(live.numbers({speaker({{0, 500}}, {})}), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(live.tracker.tracked[0].centroid.empty());
  // A window without speakers gives no result at all, not an empty one.
  EXPECT_FALSE(live.pass({}));
}

TEST(LiveTracking, HistoryMergesTouchingBandsAndSpeechGoesToTheOwner) {
  Live live;
  (void)live.pass({speaker({{3000, 6000}}, {1, 0}), speaker({{0, 3000}}, {0, 1})});
  const auto result =
      live.pass({speaker({{6000, 7000}, {8001, 9000}}, {1, 0}), speaker({{7000, 8000}}, {0, 1})});
  ASSERT_TRUE(result);
  // Bands come out ordered by start time, although speaker 0's two spans were passed in together.
  EXPECT_EQ(result->window_bands, (std::vector<LiveBand>{{6000, 7000, 0}, {7000, 8000, 1}, {8001, 9000, 0}}));
  // Speaker 0's bands 3000–6000 and 6000–7000 touch and become one, across the window edge.
  EXPECT_EQ(result->merged,
            (std::vector<LiveBand>{{0, 3000, 1}, {3000, 7000, 0}, {7000, 8000, 1}, {8001, 9000, 0}}));
  EXPECT_EQ(result->speaker_count, 2u);
  // The history keeps the bands unmerged, two from the first window and three from the second;
  // merging applies to the result only.
  EXPECT_EQ(live.tracker.history.size(), 5u);
  const auto& zero = live.labels.speakers.at(0);
  EXPECT_EQ(zero.total_speech_ms, 3000u + 1000u + 999u);
  // Each window adds its centroid once, however many spans the speaker had in it.
  EXPECT_EQ(zero.embedding_sum, (std::vector<float>{2, 0}));
  EXPECT_EQ(zero.embedding_count, 2u);
  // A window makes one piece per speaker, with its spans added up: 1000 + 999.
  EXPECT_EQ(zero.pieces.back().speech_ms, 1999u);
}

TEST(LiveTracking, PiecesKeepTheNewest48) {
  Live live;
  // Window w carries 100 + w ms of speech, so the length tells which window a piece came from.
  for (std::uint64_t w = 0; w < 50; ++w) (void)live.pass({speaker({{w * 1000, w * 1000 + 100 + w}}, {1, 0})});
  const auto& pieces = live.labels.speakers.at(0).pieces;
  ASSERT_EQ(pieces.size(), kMaxLivePieces);
  // Windows 0 and 1 were dropped from the 50, which leaves 2 to 49.
  EXPECT_EQ(pieces.front().speech_ms, 102u);
  EXPECT_EQ(pieces.back().speech_ms, 149u);
}

// One exemplar per voice, fewer than the top_k of 3 used in these tests.
voiceid::GalleryVoice voice(std::int64_t id, const char* name, std::vector<float> exemplar) {
  return {id, name, false, {std::move(exemplar)}};
}

// Speaker 0 with `speech` of speech and `centroid` as its mean window centroid.
void hold(LiveLabelState& labels, std::vector<float> centroid, std::uint64_t speech = 6000) {
  // Replaces the statistics of speaker 0 but leaves its candidate, streak and pieces alone, so
  // matches can add up over repeated calls.
  auto& state = labels.speakers[0];
  state.embedding_sum = std::move(centroid);
  state.embedding_count = 1;
  state.total_speech_ms = speech;
}

TEST(LiveNaming, TwoConfidentMatchesInARowNameASpeaker) {
  // The three directions are at right angles, so `neither` has similarity 0 with both voices and
  // stays under tau_abs.
  const std::vector<float> seven{1, 0, 0}, nine{0, 1, 0}, neither{0, 0, 1};
  const std::vector<voiceid::GalleryVoice> voices{voice(7, "Seven", seven), voice(9, "Nine", nine)};
  const voiceid::MatchConfig config{
      .top_k = 3, .tau_abs = 0.5f, .tau_margin = 0.02f, .auto_attribution = true};
  struct Case {
    const char* what;
    std::vector<std::vector<float>> passes;  // the speaker's centroid at each pass
    std::optional<std::int64_t> named;       // after the last pass, and only then
  };
  // A different voice or a pass without a match ends the run: in 7, 9, 9 the count starts again at
  // the first 9, and the single 7 after a gap is not enough.
  const std::vector<Case> cases = {
      {"7, 7", {seven, seven}, 7},
      {"7, 9, 9", {seven, nine, nine}, 9},
      {"7, none, 7 starts over", {seven, neither, seven}, std::nullopt},
      {"7, none, 7, 7", {seven, neither, seven, seven}, 7},
  };
  for (const auto& c : cases) {
    LiveLabelState labels;
    for (std::size_t p = 0; p < c.passes.size(); ++p) {
      hold(labels, c.passes[p]);
      const bool committed = name_from_gallery(labels, nullptr, voices, config);
      const bool last = p + 1 == c.passes.size();
      // The return value is true only on the pass that commits the name, not while a candidate is
      // building up.
      EXPECT_EQ(committed, last && c.named.has_value()) << c.what << ", pass " << p;
    }
    const auto& label = labels.speakers.at(0).auto_label;
    EXPECT_EQ(label ? std::optional(label->person_id) : std::nullopt, c.named) << c.what;
    if (label) {
      EXPECT_EQ(label->name, c.named == 7 ? "Seven" : "Nine");
    }
  }
  // Without auto attribution no match is confident.
  LiveLabelState labels;
  for (int p = 0; p < 3; ++p) {
    hold(labels, seven);
    EXPECT_FALSE(name_from_gallery(labels, nullptr, voices, {.tau_abs = 0.5f, .auto_attribution = false}));
  }
}

TEST(LiveNaming, OnlySpeakersWithSixSecondsOfSpeechAreOffered) {
  const std::vector<voiceid::GalleryVoice> voices{voice(7, "Seven", {1, 0})};
  for (const std::uint64_t speech : {5999u, 6000u}) {
    LiveLabelState labels;
    hold(labels, {1, 0}, speech);
    (void)name_from_gallery(labels, nullptr, voices, {.tau_abs = 0.5f, .auto_attribution = true});
    // One pass makes a candidate but not yet a name, so the candidate shows whether the speaker
    // was offered. The limit is inclusive: 6000 ms passes, 5999 does not.
    EXPECT_EQ(labels.speakers.at(0).candidate.has_value(), speech == 6000) << speech;
  }
}

TEST(LiveNaming, AVoiceHeldByAnotherSpeakerOrForgottenIsNotOffered) {
  struct Case {
    const char* what;
    // Sets up the state that blocks voice 7, in two cases through speaker 5. The free function of
    // the same name then prepares speaker 0, which would otherwise match that voice exactly.
    void (*hold)(LiveLabelState&);
  };
  const Case cases[] = {
      {"named",
       [](LiveLabelState& l) {
         l.speakers[5].auto_label = LiveAutoLabel{"Seven", 7};
       }},
      {"pinned",
       [](LiveLabelState& l) {
         l.speakers[5].pin = LivePin{7, "Seven"};
       }},
      {"forgotten", [](LiveLabelState& l) { l.forgotten.insert(7); }},
  };
  const std::vector<voiceid::GalleryVoice> voices{voice(7, "Seven", {1, 0})};
  for (const auto& c : cases) {
    LiveLabelState labels;
    c.hold(labels);
    hold(labels, {1, 0});
    (void)name_from_gallery(labels, nullptr, voices, {.tau_abs = 0.5f, .auto_attribution = true});
    EXPECT_FALSE(labels.speakers.at(0).candidate) << c.what;
  }
}

TEST(LiveNaming, TheWindowPassNamesFromItsStatistics) {
  Live live;
  live.voices = {voice(7, "Seven", {1, 0, 0})};
  // The first window brings 7000 ms, enough to be offered at once, but gives only the first of the
  // two matches needed.
  EXPECT_FALSE(live.pass({speaker({{0, 7000}}, {1, 0, 0})})->label_committed);
  EXPECT_TRUE(live.pass({speaker({{7000, 14000}}, {1, 0, 0})})->label_committed);
  EXPECT_EQ(live.labels.speakers.at(0).auto_label->person_id, 7);
  // A named speaker is matched no more.
  EXPECT_FALSE(live.pass({speaker({{14000, 21000}}, {1, 0, 0})})->label_committed);
}

TEST(LiveNaming, ConsistencyOfPieces) {
  const auto pieces = [](std::vector<std::vector<float>> centroids) {
    std::vector<LivePiece> out;
    for (auto& c : centroids) out.push_back({std::move(c), 1000});
    return out;
  };
  EXPECT_EQ(live_speaker_consistency(pieces({{1, 0}, {1, 0}}), nullptr), Consistency::undecided);
  // The piece with an empty centroid does not count, so two usable ones remain, too few to decide.
  EXPECT_EQ(live_speaker_consistency(pieces({{1, 0}, {1, 0}, {}}), nullptr), Consistency::undecided);
  EXPECT_EQ(live_speaker_consistency(pieces({{1, 0}, {1, 0.1f}, {1, 0}}), nullptr), Consistency::consistent);
  EXPECT_EQ(live_speaker_consistency(pieces({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), nullptr),
            Consistency::inconsistent);
  // Centred on the cohort's mean, three copies of the mean have no direction left.
  voiceid::Cohort cohort;
  cohort.mean = {1, 1};
  EXPECT_EQ(live_speaker_consistency(pieces({{1, 1}, {1, 1}, {1, 1}}), &cohort), Consistency::undecided);
  // Less the mean, the pieces are (1,0), (2,0) and (1,0): different lengths but one direction.
  EXPECT_EQ(live_speaker_consistency(pieces({{2, 1}, {3, 1}, {2, 1}}), &cohort), Consistency::consistent);
}

TEST(LiveNaming, AnInconsistentSpeakerIsNotNamed) {
  LiveLabelState labels;
  hold(labels, {1, 0, 0});
  // The pieces are at right angles to each other, while the mean set above still matches voice 7
  // exactly. Only the consistency check can prevent the name.
  labels.speakers[0].pieces = {{{0, 1, 0}, 1000}, {{0, 0, 1}, 1000}, {{1, 0, 0}, 1000}};
  labels.speakers[0].candidate = 7;
  // One match short of a name, so without that check this pass would commit it.
  labels.speakers[0].candidate_streak = 1;
  EXPECT_FALSE(name_from_gallery(labels, nullptr, std::vector{voice(7, "Seven", {1, 0, 0})},
                                 {.tau_abs = 0.5f, .auto_attribution = true}));
  // Inconsistency also clears the progress made so far, so naming has to begin again with two new
  // matches.
  EXPECT_FALSE(labels.speakers.at(0).candidate);
  EXPECT_EQ(labels.speakers.at(0).candidate_streak, 0u);
}

TEST(LiveBands, EventNamesByPinThenByGallery) {
  auto fake = std::make_shared<shell::FakeShell>();
  LiveLabelState labels;
  labels.speakers[0].auto_label = LiveAutoLabel{"Gallery", 7};
  // A pin without a person still wins over the gallery name.
  labels.speakers[0].pin = LivePin{std::nullopt, "Pinned"};
  labels.speakers[1].auto_label = LiveAutoLabel{"Nine", 9};
  // Speakers 2 and 26 have no label state, so their bands carry a letter but no name key. Numbers
  // 0 to 25 use up A to Z, which makes 26 the first with two letters.
  emit_live_speakers(shell::AppHandle(fake), "01D", {{0, 10, 0}, {10, 20, 1}, {20, 30, 2}, {30, 40, 26}}, 27,
                     labels);
  ASSERT_EQ(fake->emitted().size(), 1u);
  EXPECT_EQ(fake->emitted()[0].name, "transcription:speakers");
  // Both sides are parsed before comparing, so the order of keys in the payload does not matter.
  EXPECT_EQ(nlohmann::json::parse(fake->emitted()[0].payload_json),
            nlohmann::json::parse(R"({"draft_id":"01D","bands":[
              {"start_ms":0,"end_ms":10,"speaker":0,"label":"A","name":"Pinned"},
              {"start_ms":10,"end_ms":20,"speaker":1,"label":"B","name":"Nine"},
              {"start_ms":20,"end_ms":30,"speaker":2,"label":"C"},
              {"start_ms":30,"end_ms":40,"speaker":26,"label":"AA"}],
              "speaker_count":27,"provisional":true})"));
}

}  // namespace
}  // namespace kelvanto::app
