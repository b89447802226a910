/*
 * Pairs of voices not marked as self are compared, and those scoring at or above a threshold
 * become merge proposals. With a cohort, exemplars are centred and their cosines normalised by
 * cohort statistics for the threshold test, while the proposal still carries the centred cosine;
 * without one, the plain cosine serves both purposes. Proposals are then put in a fixed order, and
 * a separate step removes pairs that were already dismissed.
 */
#include "kelvanto/voiceid/consolidate.hpp"

#include <algorithm>

#include "kelvanto/voiceid/blocked_rows.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

// The voices' exemplars centred on the cohort, each with what every pair needs of it, computed
// once: its norm and its cohort statistics.
struct CentredGallery {
  std::vector<Voiceprint> rows;
  // Holds indices into `rows`, one list per input voice. Self voices and voices without an
  // exemplar of the cohort's length keep an empty list, so positions still match the input span.
  std::vector<std::vector<std::size_t>> of_voice;
  std::vector<std::optional<std::pair<float, float>>> stats;
  BlockedRows blocked;

  CentredGallery(std::span<const GalleryVoice> voices, const Cohort& cohort) : of_voice(voices.size()) {
    for (std::size_t v = 0; v < voices.size(); ++v) {
      if (voices[v].is_self) continue;
      for (const auto& exemplar : voices[v].exemplars) {
        if (exemplar.size() != cohort.mean.size()) continue;
        of_voice[v].push_back(rows.size());
        rows.push_back(centered_unit_vector(exemplar, cohort.mean));
      }
    }
    stats.reserve(rows.size());
    // `stats`, `rows` and the norms in `blocked` share one index, so a row without statistics
    // still gets an empty entry here.
    for (const auto& row : rows) stats.push_back(cohort_score_stats_fast(row, cohort));
    blocked = BlockedRows(rows, cohort.mean.size());
  }

  // The clamped cosine from a precomputed dot product, as `cosine` gives it.
  std::optional<float> cosine_of(float dot_product, std::size_t x, std::size_t y) const {
    const float lx = blocked.norms()[x];
    const float ly = blocked.norms()[y];
    if (!(lx > kNormEpsilon) || !(ly > kNormEpsilon)) return std::nullopt;
    return std::clamp(dot_product / (lx * ly), -1.0F, 1.0F);
  }
};

// The voice with more exemplars is kept, and on a tie the lower id. If voices 7 and 4 hold two
// exemplars each, 4 is kept and the proposal lists {4, 7}.
ConsolidationProposal proposal_for(const GalleryVoice& a, const GalleryVoice& b, float similarity) {
  const bool a_kept =
      a.exemplars.size() != b.exemplars.size() ? a.exemplars.size() > b.exemplars.size() : a.id < b.id;
  const GalleryVoice& kept = a_kept ? a : b;
  const GalleryVoice& other = a_kept ? b : a;
  return ConsolidationProposal{
      {kept.id, other.id}, {kept.display_name, other.display_name}, kept.id, similarity};
}

void sort_proposals(std::vector<ConsolidationProposal>& proposals) {
  std::stable_sort(proposals.begin(), proposals.end(), [](const auto& a, const auto& b) {
    // The most similar pair comes first; equal similarities fall back to the kept id and then to
    // the other id.
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    if (a.primary != b.primary) return a.primary < b.primary;
    return a.speaker_ids[1] < b.speaker_ids[1];
  });
}

std::vector<ConsolidationProposal> find_with_cohort(std::span<const GalleryVoice> voices,
                                                    const Cohort& cohort, float threshold) {
  const CentredGallery gallery(voices, cohort);
  std::vector<ConsolidationProposal> proposals;
  std::vector<float> dots(gallery.rows.size());
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].is_self || gallery.of_voice[i].empty()) continue;
    // Dot products of voice i's exemplars with every exemplar, one row per exemplar of i.
    std::vector<std::vector<float>> rows_of_i;
    for (const std::size_t x : gallery.of_voice[i]) {
      // One call covers the whole gallery, so the pair loops below only look products up by
      // exemplar index. `dots` is overwritten on each pass, which is why a copy is stored.
      gallery.blocked.dots(gallery.rows[x], dots);
      rows_of_i.push_back(dots);
    }
    // Starting at i + 1 visits each pair once and never compares a voice with itself.
    for (std::size_t j = i + 1; j < voices.size(); ++j) {
      if (voices[j].is_self || gallery.of_voice[j].empty()) continue;
      std::vector<float> scores;
      std::vector<float> cosines;
      for (std::size_t xi = 0; xi < gallery.of_voice[i].size(); ++xi) {
        const std::size_t x = gallery.of_voice[i][xi];
        for (const std::size_t y : gallery.of_voice[j]) {
          const auto r = gallery.cosine_of(rows_of_i[xi][y], x, y);
          if (!r) continue;
          // The cosine is recorded before the statistics are checked, so `cosines` can hold more
          // entries than `scores`.
          cosines.push_back(*r);
          const auto& sx = gallery.stats[x];
          const auto& sy = gallery.stats[y];
          if (!sx || !sy) continue;
          // The cosine is normalised from both sides and averaged, so swapping the voices changes
          // nothing. With a cosine of 0.6 and statistics (0.1, 0.1) and (0.2, 0.2), the sides give
          // 5 and 2, and the score is 3.5.
          scores.push_back(((*r - sx->first) / sx->second + (*r - sy->first) / sy->second) * 0.5F);
        }
      }
      if (scores.empty() || cosines.empty()) continue;
      // The threshold is compared with normalised scores here, which can exceed 1, so a value
      // tuned for plain cosines does not carry over. A NaN mean fails the test and yields no
      // proposal.
      if (!(mean_of_best(scores, 3) >= threshold)) continue;
      proposals.push_back(proposal_for(voices[i], voices[j], mean_of_best(cosines, 3)));
    }
  }
  return proposals;
}

}  // namespace

// With a cohort, exemplars of another length are dropped and the rest centred; without one they
// are compared as given. The result is empty when no pair yields a cosine, as when either side has
// no exemplars.
std::optional<float> voice_pair_similarity(std::span<const Voiceprint> a, std::span<const Voiceprint> b,
                                           const Cohort* cohort) {
  auto prepare = [cohort](std::span<const Voiceprint> exemplars) {
    std::vector<Voiceprint> out;
    for (const auto& e : exemplars) {
      if (cohort == nullptr) {
        out.push_back(e);
      } else if (e.size() == cohort->mean.size()) {
        out.push_back(centered_unit_vector(e, cohort->mean));
      }
    }
    return out;
  };
  const auto pa = prepare(a);
  const auto pb = prepare(b);
  std::vector<float> cosines;
  for (const auto& x : pa) {
    for (const auto& y : pb) {
      if (auto c = cosine(x, y)) cosines.push_back(*c);
    }
  }
  if (cosines.empty()) return std::nullopt;
  return mean_of_best(cosines, 3);
}

std::vector<ConsolidationProposal> find_consolidations(std::span<const GalleryVoice> voices,
                                                       const Cohort* cohort, float threshold) {
  std::vector<ConsolidationProposal> proposals;
  if (cohort != nullptr) {
    proposals = find_with_cohort(voices, *cohort, threshold);
  } else {
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (voices[i].is_self) continue;
      for (std::size_t j = i + 1; j < voices.size(); ++j) {
        if (voices[j].is_self) continue;
        const auto score = voice_pair_similarity(voices[i].exemplars, voices[j].exemplars, nullptr);
        if (score && *score >= threshold) proposals.push_back(proposal_for(voices[i], voices[j], *score));
      }
    }
  }
  sort_proposals(proposals);
  return proposals;
}

std::vector<ConsolidationProposal> drop_dismissed_proposals(
    std::vector<ConsolidationProposal> proposals,
    const std::set<std::pair<std::int64_t, std::int64_t>>& dismissed) {
  if (dismissed.empty()) return proposals;
  std::erase_if(proposals, [&](const ConsolidationProposal& p) {
    // A proposal lists the kept voice first, whatever its id, while the set is searched with the
    // lower id first. A proposal for {9, 4} is therefore matched by the entry (4, 9).
    const auto a = p.speaker_ids[0];
    const auto b = p.speaker_ids[1];
    return dismissed.contains({std::min(a, b), std::max(a, b)});
  });
  return proposals;
}

}  // namespace kelvanto::voiceid
