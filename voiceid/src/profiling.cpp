/*
 * Turns speaker turns and their audio into one profile per cluster, holding a fingerprint and a
 * list of sample ranges. Turns are grouped by cluster, the longest are picked up to a 30 second
 * budget, and the long ones among them are embedded one by one so that overlap_ranges and the
 * owner check can vote out those that do not fit. The audio of what remains is joined and embedded
 * once as the fingerprint. An embedder error at any step ends the whole build, while a cluster
 * with too little speech or no audio is skipped.
 */
#include "kelvanto/voiceid/profiling.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/overlap.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr std::string_view kTarget = "kelvanto_voiceid::profiling";
constexpr std::uint64_t kSelectionMs = 30'000;
constexpr std::uint64_t kLongTurnMs = 2'000;
// Turns from this length up count towards reliable_speech_ms; the selection does not use it.
constexpr std::uint64_t kReliableTurnMs = 3'000;
constexpr float kOwnerLike = 0.6F;

// Converts milliseconds to a sample position at 16 samples per millisecond, so 2,000 ms is index
// 32,000. Values whose product would overflow saturate to the largest index.
std::size_t sample_index(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 16;
  return ms > kMax ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(ms * 16);
}

// The samples of a range that lie inside the audio.
std::vector<float> range_samples(const TimeRange& range, const base::SampleSource& audio) {
  return audio.slice(sample_index(range.start_ms), sample_index(range.end_ms));
}

// Centres only when the sizes match, since centered_unit_vector would otherwise cut the result to
// the shorter length. Without a usable cohort the vector is passed on unscaled, which is enough
// for cosine because it divides by the norms itself.
Voiceprint prepare(const Voiceprint& v, const Cohort* cohort) {
  if (cohort != nullptr && cohort->mean.size() == v.size()) return centered_unit_vector(v, cohort->mean);
  return v;
}

// False for long turns that sound more like the owner than like the rest of the cluster.
std::vector<bool> owner_flags(std::span<const Voiceprint> voiceprints, const Voiceprint& owner,
                              const Cohort* cohort) {
  const std::size_t n = voiceprints.size();
  std::vector<bool> keep(n, true);
  const Voiceprint prepared_owner = prepare(owner, cohort);
  std::vector<Voiceprint> prepared;
  prepared.reserve(n);
  // The turns get the same preparation as the owner, so that their cosines compare like with like.
  for (const auto& v : voiceprints) prepared.push_back(prepare(v, cohort));

  std::vector<std::optional<float>> owner_similarity(n);
  std::vector<bool> owner_like(n, false);
  bool any_owner_like = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (prepared[i].empty() || prepared_owner.empty()) continue;
    owner_similarity[i] = cosine(prepared[i], prepared_owner);
    if (owner_similarity[i] && *owner_similarity[i] >= kOwnerLike) owner_like[i] = any_owner_like = true;
  }
  if (!any_owner_like) return keep;

  std::vector<const Voiceprint*> others;
  for (std::size_t i = 0; i < n; ++i) {
    if (!owner_like[i]) others.push_back(&prepared[i]);
  }
  // When all turns are owner-like there is no remainder to compare them with, so the cluster is
  // kept whole.
  if (others.empty()) return keep;
  const std::size_t dim = others.front()->size();
  if (std::any_of(others.begin(), others.end(), [dim](const Voiceprint* v) { return v->size() != dim; }))
    return keep;
  // Negative zero is the exact identity of float addition, so the sum keeps even a -0.0 component
  // unchanged.
  Voiceprint mean(dim, -0.0F);
  for (const auto* v : others) {
    for (std::size_t i = 0; i < dim; ++i) mean[i] += (*v)[i];
  }
  for (float& value : mean) value /= static_cast<float>(others.size());

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    if (!owner_like[i]) continue;
    const auto with_rest = cosine(prepared[i], mean);
    // The similarity has a value here, because owner_like is set only where cosine gave one. A
    // turn at 0.7 to the owner and 0.5 to the rest is a candidate; at 0.7 and 0.8 it stays.
    if (with_rest && *owner_similarity[i] > *with_rest) candidates.push_back(i);
  }
  // Only a minority may be dropped: of 5 turns at most 2, and with more candidates than that none
  // goes. Since others is not empty, n is at least 1 and n - 1 cannot wrap.
  if (candidates.size() > (n - 1) / 2) return keep;
  for (const std::size_t i : candidates) keep[i] = false;
  return keep;
}

struct ClusterTurns {
  std::vector<TimeRange> turns;
};

}  // namespace

void sort_ranges_longest_first(std::vector<TimeRange>& ranges) {
  // Equal lengths are ordered by start time, so the result does not depend on the input order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const TimeRange& a, const TimeRange& b) {
    if (a.length() != b.length()) return a.length() > b.length();
    return a.start_ms < b.start_ms;
  });
}

Result<std::vector<Voiceprint>> embed_ranges(std::span<const TimeRange> ranges, std::span<const float> audio,
                                             const SpeakerEmbedder& embedder) {
  return embed_ranges(ranges, base::SpanSource(audio), embedder);
}

// Embeds each range on its own, so result i belongs to range i. The first failure is returned and
// the voiceprints made so far are discarded.
Result<std::vector<Voiceprint>> embed_ranges(std::span<const TimeRange> ranges,
                                             const base::SampleSource& audio,
                                             const SpeakerEmbedder& embedder) {
  std::vector<Voiceprint> voiceprints;
  voiceprints.reserve(ranges.size());
  for (const auto& range : ranges) {
    const std::vector<float> copy = range_samples(range, audio);
    auto voiceprint = embedder.embed(copy);
    if (!voiceprint) return std::unexpected(voiceprint.error());
    voiceprints.push_back(std::move(*voiceprint));
  }
  return voiceprints;
}

Result<std::vector<SpeakerProfile>> build_speaker_profiles(std::span<const SpeakerTurn> turns,
                                                           std::span<const float> audio,
                                                           const SpeakerEmbedder& embedder,
                                                           const ProfileOptions& options) {
  return build_speaker_profiles(turns, base::SpanSource(audio), embedder, options);
}

Result<std::vector<SpeakerProfile>> build_speaker_profiles(std::span<const SpeakerTurn> turns,
                                                           const base::SampleSource& audio,
                                                           const SpeakerEmbedder& embedder,
                                                           const ProfileOptions& options) {
  // The ordered map makes the profiles come out in ascending cluster order, whatever the order of
  // the turns.
  std::map<std::uint32_t, ClusterTurns> clusters;
  for (const auto& turn : turns) {
    // Empty and reversed turns are dropped first, so the sums and cuts below work on ranges that
    // end after they start.
    if (turn.end_ms <= turn.start_ms) continue;
    clusters[turn.cluster].turns.push_back(TimeRange{turn.start_ms, turn.end_ms});
  }
  std::vector<SpeakerProfile> profiles;
  for (const auto& [cluster, group] : clusters) {
    SpeakerProfile profile;
    profile.cluster = cluster;
    profile.turn_count = group.turns.size();
    for (const auto& turn : group.turns) {
      profile.total_speech_ms += turn.length();
      if (turn.length() >= kReliableTurnMs) profile.reliable_speech_ms += turn.length();
    }
    // The threshold is held against all speech of the cluster, not just the part selected below.
    if (profile.total_speech_ms < options.min_speech_ms) continue;

    auto longest = group.turns;
    sort_ranges_longest_first(longest);
    std::vector<TimeRange> selection;
    std::uint64_t selected_ms = 0;
    for (const auto& turn : longest) {
      if (selected_ms >= kSelectionMs) break;
      if (selected_ms + turn.length() <= kSelectionMs) {
        selection.push_back(turn);
        selected_ms += turn.length();
        continue;
      }
      // The turn that would pass the budget is cut to fill it: after turns of 20 s and 8 s, a 5 s
      // turn gives only its first 2 s.
      selection.push_back(TimeRange{turn.start_ms, turn.start_ms + (kSelectionMs - selected_ms)});
      break;
    }

    std::vector<bool> kept(selection.size(), true);
    // Holds positions in selection, so that the flags, which are indexed by long turn, can be
    // mapped back to kept. Shorter turns are not judged and stay kept.
    std::vector<std::size_t> long_turns;
    for (std::size_t i = 0; i < selection.size(); ++i) {
      if (selection[i].length() >= kLongTurnMs) long_turns.push_back(i);
    }
    // Below three long turns neither check can drop one (for two, the owner check allows (2 - 1) /
    // 2 = 0), so the embedding work is skipped.
    if (long_turns.size() >= 3) {
      std::vector<TimeRange> long_ranges;
      for (const std::size_t i : long_turns) long_ranges.push_back(selection[i]);
      auto voiceprints = embed_ranges(long_ranges, audio, embedder);
      if (!voiceprints) return std::unexpected(voiceprints.error());
      const auto overlap = overlap_ranges(*voiceprints, options.min_agreement);
      const auto owner = options.owner_voiceprint
                             ? owner_flags(*voiceprints, *options.owner_voiceprint, options.cohort)
                             : std::vector<bool>(long_turns.size(), true);
      std::vector<bool> combined(long_turns.size());
      std::size_t combined_kept = 0;
      for (std::size_t i = 0; i < long_turns.size(); ++i) {
        combined[i] = overlap[i] && owner[i];
        combined_kept += combined[i] ? 1 : 0;
      }
      // The owner check counts only if a strict majority of the long turns survives both checks.
      // Of 5, keeping 3 is enough (6 > 5); keeping 2 is not (4 against 5), and the overlap flags
      // are then used alone.
      const auto& flags = 2 * combined_kept > long_turns.size() ? combined : overlap;
      for (std::size_t i = 0; i < long_turns.size(); ++i) {
        if (!flags[i]) kept[long_turns[i]] = false;
      }
    }

    std::vector<TimeRange> pooled;
    std::vector<TimeRange> left_out;
    for (std::size_t i = 0; i < selection.size(); ++i) {
      if (kept[i]) {
        pooled.push_back(selection[i]);
      } else {
        left_out.push_back(selection[i]);
        profile.excluded_ms += selection[i].length();
      }
    }
    if (pooled.empty()) {
      base::log::warn(
          kTarget,
          "voiceid: cluster {} had all {} range(s) excluded as overlapping speech ({} ms) — falling back "
          "to the full contaminated range set; its fingerprint is blended",
          cluster, selection.size(), profile.excluded_ms);
      pooled = selection;
    }

    // The fingerprint comes from one embedding of the joined audio rather than from the
    // voiceprints above, so the short turns that were not judged take part as well.
    std::vector<float> pool;
    for (const auto& range : pooled) {
      const auto samples = range_samples(range, audio);
      pool.insert(pool.end(), samples.begin(), samples.end());
    }
    // This is the case when the ranges yield no samples, for example because they lie outside the
    // audio; the embedder is not called with an empty buffer.
    if (pool.empty()) {
      base::log::warn(
          kTarget,
          "voiceid: cluster {} produced no poolable audio from {} range(s) — speaker fingerprint dropped, "
          "cannot be identified",
          cluster, pooled.size());
      continue;
    }
    auto fingerprint = embedder.embed(pool);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    profile.fingerprint = std::move(*fingerprint);
    if (profile.excluded_ms != 0) {
      base::log::info(kTarget,
                      "voiceid: cluster {} excluded {} ms of overlapping-speech audio from its fingerprint",
                      cluster, profile.excluded_ms);
    }

    // Goes through all turns of the cluster, so those beyond the 30 second budget can become
    // sample ranges too, although no check has judged them.
    for (const auto& turn : group.turns) {
      if (std::find(left_out.begin(), left_out.end(), turn) == left_out.end())
        profile.sample_ranges.push_back(turn);
    }
    sort_ranges_longest_first(profile.sample_ranges);
    // The guard keeps resize from growing the list with default ranges. Since the list is sorted,
    // the shortest turns are the ones cut.
    if (profile.sample_ranges.size() > options.max_sample_ranges)
      profile.sample_ranges.resize(options.max_sample_ranges);
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

}  // namespace kelvanto::voiceid
