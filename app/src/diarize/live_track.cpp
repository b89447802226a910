// Following a window's speakers across windows: greedy assignment to tracked speakers, the band
// history and the per-speaker voice statistics.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "kelvanto/app/diarize/live_label.hpp"
#include "kelvanto/voiceid/scoring.hpp"
#include "live_naming.hpp"

namespace kelvanto::app {
namespace {

using diarize::LiveBand;
using diarize::WindowSpeaker;

// The test against max - a keeps the sum from wrapping round to a small number. With a one below
// the maximum and b = 5, 5 > 1 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Sums the span lengths in milliseconds. A span whose end is not after its start counts as 0,
// since the unsigned subtraction would otherwise wrap: 500 to 300 adds nothing, not a huge number.
std::uint64_t speech_of(const WindowSpeaker& speaker) {
  std::uint64_t total = 0;
  for (const auto& [start, end] : speaker.spans) total = saturating_add(total, end > start ? end - start : 0);
  return total;
}

// Without a cohort a plain, unclamped cosine; undefined for unequal lengths or a zero norm.
std::optional<float> similarity(std::span<const float> a, std::span<const float> b,
                                const voiceid::Cohort* cohort) {
  if (cohort) return voiceid::centered_cosine(cohort->mean, a, b);
  if (a.size() != b.size()) return std::nullopt;
  const float na = voiceid::norm(a);
  const float nb = voiceid::norm(b);
  if (na == 0.0f || nb == 0.0f) return std::nullopt;
  return voiceid::dot(a, b) / (na * nb);
}

// One pairing that reached the threshold; both numbers are indices, into the window's speakers and
// into tracker.tracked.
struct Candidate {
  float score;
  std::size_t window_speaker;
  std::size_t tracked;
};

// The tracked speaker each window speaker goes to; new tracked speakers are appended on the way.
std::vector<std::size_t> assign(const std::vector<WindowSpeaker>& speakers, LiveTrackerState& tracker,
                                const voiceid::Cohort* cohort) {
  // Marks a window speaker that has no tracked speaker yet; 0 cannot serve, being a valid index.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<Candidate> candidates;
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    // An empty centroid cannot be compared, so such a speaker waits for the fallbacks further
    // down.
    if (speakers[w].centroid.empty()) continue;
    for (std::size_t t = 0; t < tracker.tracked.size(); ++t) {
      const auto s = similarity(speakers[w].centroid, tracker.tracked[t].centroid, cohort);
      if (s && *s >= tracker.match_threshold) candidates.push_back({*s, w, t});
    }
  }
  // Best score first, by negating it; equal scores go to the lower window index, then the lower
  // tracked index, so the same input gives the same assignment.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tuple(-a.score, a.window_speaker, a.tracked) <
           std::tuple(-b.score, b.window_speaker, b.tracked);
  });
  std::vector<std::size_t> to(speakers.size(), kNone);
  // Sized before new speakers are appended, which is enough because the candidates name only
  // speakers tracked at that time.
  std::vector<bool> taken(tracker.tracked.size(), false);
  for (const auto& c : candidates) {
    // Each side is used once in this pass. With (w0, t0) at 0.9, (w1, t0) at 0.8 and (w1, t1) at
    // 0.7, w0 takes t0, the second pair is skipped and w1 takes t1.
    if (to[c.window_speaker] != kNone || taken[c.tracked]) continue;
    to[c.window_speaker] = c.tracked;
    taken[c.tracked] = true;
  }
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    if (to[w] != kNone) continue;
    const auto& centroid = speakers[w].centroid;
    // No free match, but enough speech to count as a new voice. The speaker's own centroid becomes
    // the first value of the tracked mean.
    if (!centroid.empty() && speech_of(speakers[w]) >= tracker.min_new_speaker_speech_ms) {
      tracker.tracked.push_back({centroid, 1});
      to[w] = tracker.tracked.size() - 1;
      continue;
    }
    // Too little speech to open a new speaker: the most similar one is taken even below the
    // threshold and even if already taken, so two window speakers can share one index. Speakers
    // appended earlier in this loop compete too.
    if (!centroid.empty()) {
      std::optional<float> best;
      for (std::size_t t = 0; t < tracker.tracked.size(); ++t) {
        const auto s = similarity(centroid, tracker.tracked[t].centroid, cohort);
        // The strict comparison leaves the lower index in place among equal scores.
        if (s && (!best || *s > *best)) {
          best = s;
          to[w] = t;
        }
      }
      if (best) continue;
    }
    // Nothing could be compared. The last tracked speaker takes it, or a first one is created,
    // possibly with an empty centroid, so that no entry is still kNone on return; the callers
    // index with these values unchecked.
    if (!tracker.tracked.empty()) {
      to[w] = tracker.tracked.size() - 1;
    } else {
      tracker.tracked.push_back({centroid, 1});
      to[w] = 0;
    }
  }
  return to;
}

// Moves each assigned centroid towards the window's one as a running mean, without keeping the
// earlier vectors. Speakers placed by the below-threshold fallback are folded in as well.
void update_centroids(const std::vector<WindowSpeaker>& speakers, const std::vector<std::size_t>& to,
                      LiveTrackerState& tracker) {
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    const auto& x = speakers[w].centroid;
    auto& tracked = tracker.tracked[to[w]];
    // Unequal lengths would read past the end of one vector, and an empty centroid has nothing to
    // add; neither raises the count.
    if (x.empty() || x.size() != tracked.centroid.size()) continue;
    // Raised first because the new vector is part of the mean it divides by. With the count going
    // from 2 to 3, a component of 0.3 and a new value of 0.6 give 0.3 + 0.3 / 3 = 0.4.
    ++tracked.count;
    const auto count = static_cast<float>(tracked.count);
    for (std::size_t i = 0; i < x.size(); ++i)
      tracked.centroid[i] = tracked.centroid[i] + (x[i] - tracked.centroid[i]) / count;
  }
}

// The tracked speaker whose merged bands cover the spans most; the smaller number among equals.
std::optional<std::uint32_t> owner_of(const WindowSpeaker& speaker, const std::vector<LiveBand>& merged) {
  std::map<std::uint32_t, std::uint64_t> overlap;
  for (const auto& band : merged) {
    for (const auto& [start, end] : speaker.spans) {
      const std::uint64_t lo = std::max(start, band.start_ms);
      const std::uint64_t hi = std::min(end, band.end_ms);
      // Only a true intersection creates an entry: a span of 1000 to 3000 against a band of 2500
      // to 4000 adds 500, while ranges that merely touch add nothing.
      if (hi > lo) overlap[band.speaker] = saturating_add(overlap[band.speaker], hi - lo);
    }
  }
  std::optional<std::uint32_t> owner;
  std::uint64_t most = 0;
  for (const auto& [number, amount] : overlap) {
    // The map runs in ascending speaker number and the comparison is strict, so a later number
    // with the same overlap does not replace the smaller one. Without any overlap the owner stays
    // empty.
    if (amount > most) {
      most = amount;
      owner = number;
    }
  }
  return owner;
}

// Credits each window speaker's speech and voice to the number it carries in the merged bands, not
// to its index from assign, because emit_live_speakers looks names up by the merged number.
void gather_statistics(const std::vector<WindowSpeaker>& speakers, const std::vector<LiveBand>& merged,
                       LiveLabelState& labels) {
  for (const auto& speaker : speakers) {
    const auto owner = owner_of(speaker, merged);
    if (!owner) continue;
    const std::uint64_t speech = speech_of(speaker);
    auto& state = labels.speakers[*owner];
    state.total_speech_ms = saturating_add(state.total_speech_ms, speech);
    const auto& centroid = speaker.centroid;
    if (centroid.empty()) continue;
    // The first centroid sets the length that later ones must have to be added to the sum.
    if (state.embedding_sum.empty()) {
      state.embedding_sum = centroid;
      state.embedding_count = 1;
    } else if (state.embedding_sum.size() == centroid.size()) {
      for (std::size_t i = 0; i < centroid.size(); ++i) state.embedding_sum[i] += centroid[i];
      ++state.embedding_count;
    } else {
      // A centroid of another length leaves the sum, the count and the pieces alone; its speech
      // has already been counted above.
      continue;
    }
    // The oldest piece makes room, so the list holds the most recent ones and stays within
    // kMaxLivePieces.
    if (state.pieces.size() >= kMaxLivePieces) state.pieces.erase(state.pieces.begin());
    state.pieces.push_back({centroid, speech});
  }
}

}  // namespace

std::optional<WindowPassResult> track_window_speakers(const std::vector<WindowSpeaker>& speakers,
                                                      LiveTrackerState& tracker,
                                                      const voiceid::Cohort* cohort, LiveLabelState& labels,
                                                      std::span<const voiceid::GalleryVoice> voices,
                                                      const voiceid::MatchConfig& config) {
  // A window without speakers leaves the tracker and the labels as they were.
  if (speakers.empty()) return std::nullopt;
  // Every window speaker has a valid index after this call, which both update_centroids and the
  // band loop below rely on.
  const auto to = assign(speakers, tracker, cohort);
  update_centroids(speakers, to, tracker);

  WindowPassResult result;
  for (std::size_t w = 0; w < speakers.size(); ++w) {
    for (const auto& [start, end] : speakers[w].spans) {
      if (start < end) result.window_bands.push_back({start, end, static_cast<std::uint32_t>(to[w])});
    }
  }
  // Spans were collected speaker by speaker; sorting puts the window's bands in time order before
  // they join the history.
  std::sort(result.window_bands.begin(), result.window_bands.end(), [](const LiveBand& a, const LiveBand& b) {
    return std::tuple(a.start_ms, a.end_ms, a.speaker) < std::tuple(b.start_ms, b.end_ms, b.speaker);
  });
  tracker.history.insert(tracker.history.end(), result.window_bands.begin(), result.window_bands.end());
  // Merging reads the whole history, so this window's bands must be in it already, and the result
  // covers earlier windows too.
  result.merged = diarize::merge_band_history(tracker.history);

  // Needs the merged bands to find owners, and must come before the naming, which works on the
  // statistics gathered here.
  gather_statistics(speakers, result.merged, labels);
  if (!voices.empty()) result.label_committed = name_from_gallery(labels, cohort, voices, config);
  // Counts all tracked speakers so far, including those silent in this window.
  result.speaker_count = tracker.tracked.size();
  return result;
}

}  // namespace kelvanto::app
