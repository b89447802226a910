// Naming live speakers from the voice gallery, and the test of whether a speaker is one voice.
#include "live_naming.hpp"

#include <limits>
#include <string>

#include "kelvanto/voiceid/overlap.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::app {
namespace {

// The bound is inclusive: 6000 ms of speech qualifies for naming and 5999 does not.
constexpr std::uint64_t kMinNamingSpeechMs = 6000;

}  // namespace

std::optional<std::vector<float>> centred_unit(std::span<const float> x, std::span<const float> mean) {
  auto v = voiceid::try_centered_unit(x, mean);
  // A vector too short to scale comes back as it was, far below unit length.
  if (!v || !(voiceid::norm(*v) > voiceid::kNormEpsilon)) return std::nullopt;
  return v;
}

// Undecided means too few usable pieces, not disagreement, and the callers treat it differently:
// enrolment refuses it, while naming goes on.
Consistency live_speaker_consistency(std::span<const LivePiece> pieces, const voiceid::Cohort* cohort) {
  if (pieces.size() < 3) return Consistency::undecided;
  std::vector<voiceid::Voiceprint> vectors;
  for (const auto& piece : pieces) {
    if (cohort) {
      if (auto v = centred_unit(piece.centroid, cohort->mean)) vectors.push_back(std::move(*v));
    } else if (!piece.centroid.empty()) {
      vectors.push_back(piece.centroid);
    }
  }
  // Counted again because pieces without a usable vector were dropped above.
  if (vectors.size() < 3) return Consistency::undecided;
  auto agreements = voiceid::overlap_member_agreement(vectors);
  if (agreements.empty()) return Consistency::undecided;
  // The median keeps one stray piece from deciding the result: agreements of 0.1, 0.5 and 0.9 have
  // a median of 0.5 and count as consistent.
  return voiceid::median(agreements) >= 0.5f ? Consistency::consistent : Consistency::inconsistent;
}

// Names a speaker after two confident matches in a row to the same person, one per call. Returns
// true only when a label was set, which tells the caller to send an update even without new bands.
bool name_from_gallery(LiveLabelState& labels, const voiceid::Cohort* cohort,
                       std::span<const voiceid::GalleryVoice> voices, const voiceid::MatchConfig& config) {
  // People already pinned or named are taken out, so a later call cannot give the same person to a
  // second speaker. Forgotten people are left out as well.
  std::set<std::int64_t> claimed;
  for (const auto& [number, state] : labels.speakers) {
    if (state.pin && state.pin->person_id) claimed.insert(*state.pin->person_id);
    if (state.auto_label) claimed.insert(state.auto_label->person_id);
  }
  std::vector<voiceid::GalleryVoice> candidates;
  for (const auto& voice : voices) {
    if (!claimed.contains(voice.id) && !labels.forgotten.contains(voice.id)) candidates.push_back(voice);
  }
  if (candidates.empty()) return false;

  std::vector<LiveSpeakerState*> eligible;
  // Filled in step with the eligible list, because the results are read back by index. The
  // pointers stay valid as nothing is added to or removed from the speakers in between.
  std::vector<voiceid::ClusterInput> clusters;
  for (auto& [number, state] : labels.speakers) {
    // A name already set is not reconsidered, and the count test also guards the division below.
    if (state.auto_label || state.pin || state.total_speech_ms < kMinNamingSpeechMs ||
        state.embedding_count == 0 || state.embedding_sum.empty()) {
      continue;
    }
    voiceid::Voiceprint centroid(state.embedding_sum.size());
    const auto count = static_cast<float>(state.embedding_count);
    for (std::size_t i = 0; i < centroid.size(); ++i) centroid[i] = state.embedding_sum[i] / count;
    eligible.push_back(&state);
    clusters.push_back({std::to_string(number), std::move(centroid)});
  }
  if (eligible.empty()) return false;

  const auto results = voiceid::match_clusters(clusters, candidates, config, cohort);
  bool committed = false;
  for (std::size_t i = 0; i < eligible.size() && i < results.size(); ++i) {
    auto& state = *eligible[i];
    const auto& outcome = results[i].outcome;
    if (outcome.kind != voiceid::MatchOutcome::Kind::Confident ||
        live_speaker_consistency(state.pieces, cohort) == Consistency::inconsistent) {
      // One doubtful or inconsistent round clears the streak, so matches on both sides of it do
      // not add up.
      state.candidate.reset();
      state.candidate_streak = 0;
      continue;
    }
    if (state.candidate == outcome.speaker_id) {
      // The old value decides: the first match stores 1, and the second reads that 1 and commits
      // the label.
      const std::uint32_t streak = state.candidate_streak;
      if (streak < std::numeric_limits<std::uint32_t>::max()) state.candidate_streak = streak + 1;
      if (streak >= 1) {
        state.auto_label = LiveAutoLabel{outcome.display_name, outcome.speaker_id};
        state.candidate.reset();
        state.candidate_streak = 0;
        committed = true;
      }
    } else {
      // A different person starts again at 1, so the sequence A, B, A commits nothing.
      state.candidate = outcome.speaker_id;
      state.candidate_streak = 1;
    }
  }
  return committed;
}

}  // namespace kelvanto::app
