/*
 * Finds voiceprints that do not fit with the others, as mixed speech would not. One test scores
 * each voiceprint by its median cosine to the rest and drops a minority that falls well below the
 * group; the other looks for a voiceprint lying between two that differ from each other. Both
 * return one flag per input, in input order, and single out nothing when fewer than three are
 * given.
 */
#include "kelvanto/voiceid/overlap.hpp"

#include <algorithm>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr std::string_view kTarget = "kelvanto_voiceid::overlap";

}  // namespace

// Sorts the caller's vector in place, so a caller that still needs the original order passes a
// copy.
float median(std::vector<float>& values) {
  if (values.empty()) return 0.0F;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0F;
}

std::vector<float> overlap_member_agreement(std::span<const Voiceprint> voiceprints) {
  const std::size_t n = voiceprints.size();
  std::vector<float> agreement(n, 0.0F);
  std::size_t empty_sets = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> similarities;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || voiceprints[i].empty()) continue;
      // Pairs that cosine cannot compare, through unequal sizes or a near-zero norm, are left out
      // rather than counted as 0.
      if (auto c = cosine(voiceprints[i], voiceprints[j])) similarities.push_back(*c);
    }
    if (similarities.empty()) {
      ++empty_sets;
      continue;
    }
    agreement[i] = median(similarities);
  }
  if (empty_sets > 0 && base::log::enabled(base::log::Level::debug, kTarget)) {
    base::log::debug(
        kTarget,
        "voiceid: {}/{} member(s) had an empty similarity set — coerced to 0.0 agreement (reads as "
        "disagreement, not missing data)",
        empty_sets, n);
  }
  return agreement;
}

std::vector<bool> overlap_ranges(std::span<const Voiceprint> voiceprints, float min_agreement) {
  const std::size_t n = voiceprints.size();
  std::vector<bool> keep(n, true);
  if (n < 3) return keep;
  const auto agreement = overlap_member_agreement(voiceprints);
  auto sorted = agreement;
  const float middle = median(sorted);
  // A loose group gives no firm centre to measure outliers from, so all are kept.
  if (middle < min_agreement) return keep;
  // With pair cosines 0.9 (1-2), 0.2 (1-3) and 0.3 (2-3) the agreements are 0.55, 0.6 and 0.25, so
  // the cutoff is 0.35 and the third is dropped.
  const float cutoff = middle - 0.2F;
  std::size_t outliers = 0;
  for (const float a : agreement) outliers += a < cutoff ? 1 : 0;
  // Only a minority may go: at most 1 of 4, or 2 of 5.
  if (outliers == 0 || outliers > (n - 1) / 2) return keep;
  for (std::size_t i = 0; i < n; ++i) {
    if (agreement[i] < cutoff) keep[i] = false;
  }
  return keep;
}

std::vector<bool> overlap_suspect_clusters(std::span<const Voiceprint> voiceprints,
                                           std::span<const std::uint64_t> weights, float floor) {
  const std::size_t n = voiceprints.size();
  std::vector<bool> suspect(n, false);
  if (n <= 2) return suspect;
  for (std::size_t i = 0; i < n && !suspect[i]; ++i) {
    const auto& ei = voiceprints[i];
    for (std::size_t j = 0; j < n && !suspect[i]; ++j) {
      if (j == i || voiceprints[j].size() != ei.size()) continue;
      const auto sij = cosine(ei, voiceprints[j]);
      if (!sij || !(*sij >= floor)) continue;
      for (std::size_t k = j + 1; k < n; ++k) {
        if (k == i || voiceprints[k].size() != ei.size()) continue;
        const auto sik = cosine(ei, voiceprints[k]);
        const auto sjk = cosine(voiceprints[j], voiceprints[k]);
        if (!sik || !sjk) continue;
        // Voiceprint i resembles both j and k, which resemble each other less: at floor 0.5,
        // similarities 0.7 and 0.65 with sjk 0.2 mark it, provided j or k weighs at least as much
        // as i.
        if (*sik >= floor && *sjk < *sik && *sjk < *sij &&
            (weights[j] >= weights[i] || weights[k] >= weights[i])) {
          suspect[i] = true;
          break;
        }
      }
    }
  }
  return suspect;
}

}  // namespace kelvanto::voiceid
