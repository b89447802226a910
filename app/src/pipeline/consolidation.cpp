/*
 * Reduces the speaker clusters of one recording to fewer, steadier speakers. It profiles each
 * cluster's voice, drops those that match the voice on the owner lane, merges pairs whose
 * voiceprints are close, then renumbers the survivors from zero and joins their touching turns.
 * Known gallery voices act only as a veto: two clusters recognised as different people are not
 * linked. A cluster without a profile skips the merge and keeps its turns, and if profiling fails
 * altogether the turns come back unchanged.
 */
#include "kelvanto/app/pipeline/consolidation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "kelvanto/app/pipeline/diarization_step.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/turn_helpers.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";
constexpr std::string_view kConsolidateTarget = "kelvanto_diarize::consolidate";
constexpr std::uint64_t kMinSpeechMs = 3000;
constexpr float kAgreement = 0.5F;
// A gallery match must score strictly above this; a score of exactly 0.6 leaves the cluster
// unidentified.
constexpr float kIdentityScore = 0.6F;

std::set<std::uint32_t> speakers_of(std::span<const voiceid::SpeakerTurn> turns) {
  std::set<std::uint32_t> out;
  for (const auto& turn : turns) out.insert(turn.cluster);
  return out;
}

// The owner's voice as the microphone lane carries it; none when it has too little speech.
std::optional<voiceid::Voiceprint> owner_embedding(const base::SampleSource& lane,
                                                   const voiceid::SpeakerEmbedder& embedder) {
  // Every span gets cluster 0, so the whole lane is profiled as one voice and the first profile is
  // the only one of interest. A profiling error gives none, which merely turns off the owner drop.
  const auto spans = diarize::detect_speech_spans(lane, diarize::SpeechSpanConfig{});
  if (spans.empty()) return std::nullopt;
  std::vector<voiceid::SpeakerTurn> turns;
  for (const auto& [start, end] : spans) turns.push_back({start, end, 0});
  auto profiles = voiceid::build_speaker_profiles(turns, lane, embedder, {kMinSpeechMs, kAgreement, 1});
  if (!profiles || profiles->empty()) return std::nullopt;
  return std::move(profiles->front().fingerprint);
}

// Speaker index to the gallery voice that scores best above the identity score (ties: lower id).
std::map<std::uint32_t, std::int64_t> gallery_identities(std::span<const voiceid::SpeakerProfile> profiles,
                                                         std::span<const voiceid::GalleryVoice> voices,
                                                         const voiceid::Cohort* cohort) {
  // Clusters with no good enough match are left out of the map, and an absent entry means no veto
  // during merging.
  std::map<std::uint32_t, std::int64_t> identities;
  for (const auto& profile : profiles) {
    std::optional<std::pair<float, std::int64_t>> best;
    for (const auto& voice : voices) {
      const auto score = voiceid::speaker_score(profile.fingerprint, voice.exemplars, 3, cohort);
      if (!score) continue;
      // Breaking ties by id keeps the result independent of the order in which the gallery lists
      // its voices.
      if (!best || *score > best->first || (*score == best->first && voice.id < best->second))
        best = {*score, voice.id};
    }
    if (best && best->first > kIdentityScore) identities[profile.cluster] = best->second;
  }
  return identities;
}

// Follows parents up to the entry that is its own parent, pointing visited entries at their
// grandparents on the way. With the chain 3, 2, 1, 0, a lookup of 3 sets parent[3] to 1, moves to
// 1, then reaches 0.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// No value means the vectors cannot be compared: empty, of different length, or too short in norm
// to divide by.
std::optional<float> clamped_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  const float na = voiceid::norm(a);
  const float nb = voiceid::norm(b);
  // Written as a negated greater-than so that a NaN norm is rejected too. The clamp after it
  // removes rounding overshoot such as 1.0000001.
  if (!(na > voiceid::kNormEpsilon) || !(nb > voiceid::kNormEpsilon)) return std::nullopt;
  return std::clamp(voiceid::dot(a, b) / (na * nb), -1.0F, 1.0F);
}

}  // namespace

// Wraps raw samples for the overload below. Both wrappers live on this frame, so the pointer to
// the owner source stays valid for the whole call; a null pointer stands for no owner lane.
std::vector<voiceid::SpeakerTurn> consolidate_speakers(const AppState& state,
                                                       const voiceid::SpeakerEmbedder* embedder,
                                                       std::vector<voiceid::SpeakerTurn> turns,
                                                       std::span<const float> signal,
                                                       std::optional<std::span<const float>> owner_lane,
                                                       float merge_threshold, float owner_dedup_threshold) {
  const base::SpanSource signal_source(signal);
  std::optional<base::SpanSource> owner_source;
  if (owner_lane) owner_source.emplace(*owner_lane);
  return consolidate_speakers(state, embedder, std::move(turns), signal_source,
                              owner_source ? &*owner_source : nullptr, merge_threshold,
                              owner_dedup_threshold);
}

std::vector<voiceid::SpeakerTurn> consolidate_speakers(const AppState& state,
                                                       const voiceid::SpeakerEmbedder* embedder,
                                                       std::vector<voiceid::SpeakerTurn> turns,
                                                       const base::SampleSource& signal,
                                                       const base::SampleSource* owner_lane,
                                                       float merge_threshold, float owner_dedup_threshold) {
  const auto before = speakers_of(turns);
  // A lone cluster has nothing to merge with, but given an owner lane it may still be the owner's
  // own voice, so only the case without that lane returns early.
  if (turns.empty() || (before.size() == 1 && !owner_lane) || embedder == nullptr) return turns;

  auto profiles = voiceid::build_speaker_profiles(turns, signal, *embedder, {kMinSpeechMs, kAgreement, 3});
  if (!profiles) {
    base::log::warn(kTarget, "consolidate: cluster profiling failed: {}; spans unchanged",
                    profiles.error().message());
    return turns;
  }
  const std::optional<voiceid::Voiceprint> owner =
      owner_lane != nullptr ? owner_embedding(*owner_lane, *embedder) : std::nullopt;
  const auto voices = gallery_voices(state);
  const voiceid::Cohort* cohort = state.cohort.get();
  // Gallery scoring takes the raw fingerprints and is handed the cohort itself, whereas the cosine
  // comparisons below use calibrated vectors.
  const auto identities = gallery_identities(*profiles, voices, cohort);

  // Clusters and owner go through the same calibration, because a cosine between a centred and an
  // uncentred vector would not fit the thresholds.
  std::vector<diarize::ClusterProfile> normalised;
  for (const auto& profile : *profiles)
    normalised.push_back({profile.cluster, calibrate_vector(cohort, profile.fingerprint)});

  std::set<std::uint32_t> dropped;
  if (owner) {
    dropped =
        diarize::owner_lane_clusters(normalised, calibrate_vector(cohort, *owner), owner_dedup_threshold);
    if (!dropped.empty()) {
      base::log::debug(
          kConsolidateTarget,
          "diarize: consolidate dropping {} owner-lane cluster(s) {{{}}} from the transcript (owner "
          "dual-channel dedup, cosine >= {})",
          dropped.size(), fmt::join(dropped, ", "), owner_dedup_threshold);
    }
  }

  // These pointers refer into normalised, which must not grow or be moved while they are in use.
  std::vector<const diarize::ClusterProfile*> kept;
  for (const auto& profile : normalised)
    if (!dropped.contains(profile.cluster)) kept.push_back(&profile);
  std::vector<std::size_t> parent(kept.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Links are transitive: with a threshold of 0.6 and cosines A-B 0.7, B-C 0.65 and A-C 0.4, all
    // three end in one group through B.
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      const auto cosine = clamped_cosine(kept[i]->embedding, kept[j]->embedding);
      if (!cosine || *cosine < merge_threshold) continue;
      const auto a = identities.find(kept[i]->cluster);
      const auto b = identities.find(kept[j]->cluster);
      // The veto needs an identity on both sides; an unrecognised cluster can join either voice.
      if (a != identities.end() && b != identities.end() && a->second != b->second) continue;
      const std::size_t ri = find_root(parent, i);
      const std::size_t rj = find_root(parent, j);
      // The lower index always becomes the root, so the grouping has one fixed form.
      if (ri != rj) parent[std::max(ri, rj)] = std::min(ri, rj);
    }
  }
  // A merged group takes the smallest cluster number among its members: clusters 4 and 2 both
  // become 2.
  std::map<std::size_t, std::uint32_t> group_label;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t root = find_root(parent, i);
    const auto [entry, fresh] = group_label.try_emplace(root, kept[i]->cluster);
    if (!fresh) entry->second = std::min(entry->second, kept[i]->cluster);
  }
  std::map<std::uint32_t, std::uint32_t> label_of;
  for (std::size_t i = 0; i < kept.size(); ++i)
    label_of[kept[i]->cluster] = group_label[find_root(parent, i)];

  std::vector<voiceid::SpeakerTurn> rewritten;
  for (auto turn : turns) {
    if (dropped.contains(turn.cluster)) continue;
    // Clusters that had no profile are not in label_of and keep their number. It cannot clash with
    // a group label, since those are numbers of profiled clusters.
    if (const auto found = label_of.find(turn.cluster); found != label_of.end()) turn.cluster = found->second;
    rewritten.push_back(turn);
  }
  if (!rewritten.empty()) {
    // The set yields speakers in ascending order and the size is read before the insert, so labels
    // 2, 5 and 9 become 0, 1 and 2.
    std::map<std::uint32_t, std::uint32_t> dense;
    for (const auto speaker : speakers_of(rewritten))
      dense.emplace(speaker, static_cast<std::uint32_t>(dense.size()));
    for (auto& turn : rewritten) turn.cluster = dense[turn.cluster];
    // Joining looks only at the previous turn, so the turns must be in time order first.
    std::stable_sort(rewritten.begin(), rewritten.end(), [](const auto& a, const auto& b) {
      return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
    });
    std::vector<voiceid::SpeakerTurn> joined;
    for (const auto& turn : rewritten) {
      // Turns of one speaker join when they touch or overlap: 0-1000 and 1000-2500 become 0-2500,
      // while a gap of 1 ms or another speaker's turn in between keeps them apart. The larger end
      // is kept because a nested turn can finish earlier than the one around it.
      if (!joined.empty() && joined.back().cluster == turn.cluster && joined.back().end_ms >= turn.start_ms) {
        joined.back().end_ms = std::max(joined.back().end_ms, turn.end_ms);
      } else {
        joined.push_back(turn);
      }
    }
    rewritten = std::move(joined);
  }
  const auto after = speakers_of(rewritten);
  if (after.size() != before.size()) {
    base::log::info(
        kTarget, "consolidate: within-meeting consolidation {} -> {} speaker(s) (merge≥{}, owner-dedup≥{})",
        before.size(), after.size(), merge_threshold, owner_dedup_threshold);
  }
  return rewritten;
}

}  // namespace kelvanto::app::pipeline
