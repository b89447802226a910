/*
 * Prepares diarization results of a live window for display and matching. window_speakers gathers
 * each local speaker's spans and averages the embeddings that overlap them most,
 * merge_band_history joins adjoining bands of one speaker, and band_label turns a speaker number
 * into letters.
 */
#include "kelvanto/diarize/live_segment.hpp"

#include <algorithm>
#include <map>

namespace kelvanto::diarize {

std::vector<WindowSpeaker> window_speakers(const DiarizationResult& turns,
                                           const std::vector<SpeakerEmbedding>& embeddings,
                                           std::uint64_t window_offset_ms) {
  // Ordered by speaker, so a speaker's position here also indexes pooled and sets the output
  // order. Turns without length are dropped.
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> local;
  for (const auto& t : turns) {
    if (t.start_ms < t.end_ms) local[t.speaker].emplace_back(t.start_ms, t.end_ms);
  }
  std::vector<std::vector<const std::vector<float>*>> pooled(local.size());
  for (const auto& e : embeddings) {
    if (e.vector.empty()) continue;
    std::size_t best = 0;
    std::uint64_t best_overlap = 0;
    std::size_t index = 0;
    for (const auto& [speaker, spans] : local) {
      std::uint64_t overlap = 0;
      for (const auto& [s, t] : spans) {
        const std::uint64_t lo = std::max(s, e.start_ms);
        const std::uint64_t hi = std::min(t, e.end_ms);
        if (hi > lo) overlap += hi - lo;
      }
      // An embedding from 1000 to 3000 ms overlaps a turn ending at 1500 by 500 and one starting
      // there by 1500, so it goes to the second. Ties keep the lower speaker number, and no
      // overlap drops it.
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = index;
      }
      ++index;
    }
    if (best_overlap > 0) pooled[best].push_back(&e.vector);
  }
  std::vector<WindowSpeaker> out;
  std::size_t index = 0;
  for (const auto& [speaker, spans] : local) {
    WindowSpeaker ws;
    // The offset is added only on output; turns and embeddings are compared in window time.
    for (const auto& [s, t] : spans) ws.spans.emplace_back(s + window_offset_ms, t + window_offset_ms);
    const auto& vectors = pooled[index++];
    ws.pooled = vectors.size();
    const bool same_length = std::all_of(vectors.begin(), vectors.end(),
                                         [&](const auto* v) { return v->size() == vectors.front()->size(); });
    // Vectors of mixed length cannot be averaged: centroid then stays empty, while pooled still
    // counts them.
    if (!vectors.empty() && same_length) {
      ws.centroid.assign(vectors.front()->size(), 0.0f);
      for (const auto* v : vectors) {
        for (std::size_t l = 0; l < v->size(); ++l) ws.centroid[l] += (*v)[l];
      }
      for (float& x : ws.centroid) x /= static_cast<float>(vectors.size());
    }
    out.push_back(std::move(ws));
  }
  return out;
}

// Compares each band with the last merged one only, so history should be in start order. Bands of
// 0-1000 and 1000-2500 for one speaker become 0-2500, while another speaker's band in between
// keeps them apart.
std::vector<LiveBand> merge_band_history(const std::vector<LiveBand>& history) {
  std::vector<LiveBand> merged;
  for (const auto& band : history) {
    if (!merged.empty() && merged.back().speaker == band.speaker && band.start_ms <= merged.back().end_ms) {
      // max keeps the longer end when a band lies inside the previous one.
      merged.back().end_ms = std::max(merged.back().end_ms, band.end_ms);
    } else {
      merged.push_back(band);
    }
  }
  return merged;
}

std::string band_label(std::uint32_t speaker) {
  // Widened before adding 1, so the largest speaker number does not wrap to 0 and give an empty
  // label.
  std::uint64_t n = std::uint64_t{speaker} + 1;
  std::string label;
  while (n > 0) {
    // There is no zero digit, hence the decrement each round: 0 gives A, 25 gives Z, and 26 starts
    // as n = 27 and gives AA.
    --n;
    label.insert(label.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return label;
}

}  // namespace kelvanto::diarize
