/*
 * Finds which current participant a correction belongs to, orders such results and picks the
 * corrections that can serve as voice samples. The functions keep no state and work on what the
 * caller passes in. Relocation compares voices first and falls back to shared speaking time, and
 * the sorting keeps the same preference.
 */
#include "kelvanto/voiceid/live_corrections.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr float kVoiceFloor = 0.5F;
// Small enough that speaking at the right time decides only between nearly equal voices.
constexpr float kTimeBonus = 0.001F;
constexpr std::uint64_t kMaxEnrollMs = 20'000;

std::uint64_t intersection(const TimeRange& a, const TimeRange& b) {
  const std::uint64_t start = std::max(a.start_ms, b.start_ms);
  const std::uint64_t end = std::min(a.end_ms, b.end_ms);
  // Comparing before subtracting avoids unsigned wraparound for disjoint ranges. 1000-3000 and
  // 2500-4000 share 500 ms.
  return end > start ? end - start : 0;
}

// Total order of IEEE-754 (as totalOrder): -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // Negative floats order backwards as integers, so their lower 31 bits are flipped. -0 becomes
  // -1, just below +0 at 0.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

RelocationResult relocate_correction(std::span<const float> centroid, std::span<const TimeRange> spans,
                                     std::span<const Participant> participants, const Cohort* cohort,
                                     const std::vector<bool>& skip) {
  std::uint64_t span_total = 0;
  for (const auto& span : spans) span_total += span.length();
  std::optional<RelocationResult> by_voice;
  std::optional<RelocationResult> by_overlap;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i < skip.size() && skip[i]) continue;
    const auto& p = participants[i];
    std::uint64_t overlap = 0;
    bool meets = false;
    for (const auto& span : spans) {
      for (const auto& range : p.samples_ms) {
        const std::uint64_t shared = intersection(span, range);
        overlap += shared;
        meets = meets || shared > 0;
      }
    }
    if (!centroid.empty() && !p.fingerprint.empty()) {
      const auto similarity = cohort != nullptr ? centered_cosine(cohort->mean, centroid, p.fingerprint)
                                                : cosine(centroid, p.fingerprint);
      // The floor applies to the plain similarity, so the bonus cannot lift 0.4995 over it.
      if (similarity && *similarity >= kVoiceFloor) {
        const float score = meets ? *similarity + kTimeBonus : *similarity;
        if (!by_voice || score > by_voice->score)
          by_voice = RelocationResult{i, score, RelocationResult::Method::voice};
      }
    }
    if (span_total > 0 && !p.samples_ms.empty() && overlap > 0) {
      const float score = static_cast<float>(overlap) / static_cast<float>(span_total);
      if (!by_overlap || score > by_overlap->score) {
        by_overlap = RelocationResult{i, score, RelocationResult::Method::overlap};
      }
    }
  }
  // A voice match wins whatever the scores: 0.52 by voice beats 0.9 by overlap. Ties within a
  // method keep the earlier participant.
  if (by_voice) return *by_voice;
  if (by_overlap) return *by_overlap;
  return RelocationResult{};
}

void sort_slot_scores(std::vector<std::pair<std::size_t, RelocationResult>>& pairs) {
  auto group = [](const RelocationResult& r) { return r.method == RelocationResult::Method::voice ? 0 : 1; };
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (group(a.second) != group(b.second)) return group(a.second) < group(b.second);
    // Comparing integer keys gives NaN a fixed place, which the sort needs for a consistent order.
    return total_order_key(a.second.score) > total_order_key(b.second.score);
  });
}

std::vector<std::pair<std::int64_t, EnrollSample>> select_enroll_corrections(
    std::span<const LiveCorrection> corrections) {
  std::vector<std::pair<std::int64_t, EnrollSample>> selected;
  for (const auto& correction : corrections) {
    if (!correction.person_id || !correction.enroll_sample) continue;
    const auto& sample = *correction.enroll_sample;
    // Accepts 1 to 20000 ms of speech, both ends included.
    if (sample.centroid.empty() || sample.speech_ms < 1 || sample.speech_ms > kMaxEnrollMs) continue;
    selected.emplace_back(*correction.person_id, sample);
  }
  return selected;
}

}  // namespace kelvanto::voiceid
