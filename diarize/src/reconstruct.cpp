/*
 * Turns per-window speaker activity into speaker turns in milliseconds. The embeddings are
 * clustered first, which gives local speakers of different windows a common label. The windows are
 * then overlaid on one frame grid, where the average speaker count decides how many clusters are
 * active and votes decide which. Runs of active frames become turns, which are joined across short
 * gaps, filtered by length and sorted.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

#include "kelvanto/diarize/onnx_diarizer.hpp"

namespace kelvanto::diarize {

namespace {

// The embeddings as the clusterer sees them: plain copies, or unit vectors centred on their mean.
std::vector<Embedding> prepare_embeddings(const std::vector<SpeakerEmbedding>& embeddings, bool center) {
  std::vector<Embedding> copies;
  copies.reserve(embeddings.size());
  for (const auto& e : embeddings) copies.push_back(e.vector);
  if (!center || copies.empty()) return copies;
  // Vectors are scaled to unit length before averaging so that each weighs the same. Centring (1,
  // 0) and (0, 1) on their mean (0.5, 0.5) gives about (0.71, -0.71) and (-0.71, 0.71).
  std::vector<Embedding> units;
  units.reserve(copies.size());
  for (const auto& v : copies) units.push_back(l2_normalize(v));
  const std::size_t d = units.front().size();
  if (d == 0) return copies;
  std::vector<float> mean(d, 0.0f);
  std::size_t count = 0;
  for (const auto& u : units) {
    if (u.size() != d) continue;
    for (std::size_t l = 0; l < d; ++l) mean[l] += u[l];
    ++count;
  }
  // count is at least 1, because units.front() has length d. Vectors of another length stay out of
  // the mean and are not centred.
  for (float& x : mean) x /= static_cast<float>(count);
  for (auto& u : units) {
    if (u.size() != d) continue;
    for (std::size_t l = 0; l < d; ++l) u[l] -= mean[l];
    u = l2_normalize(u);
  }
  return units;
}

float frame_time(std::size_t i) {
  return static_cast<float>(i) * kFrameStepSecs + 0.016f;
}

std::uint64_t to_ms(float seconds) {
  return static_cast<std::uint64_t>(std::max(seconds, 0.0f) * 1000.0f);
}

// round(x) with halves rounded up, in single precision.
std::uint64_t round_half_up(float x) {
  // The fraction is tested on its own because adding 0.5 first would carry the largest float below
  // 0.5 up to 1.
  const float whole = std::floor(x);
  return static_cast<std::uint64_t>(x - whole >= 0.5f ? whole + 1.0f : whole);
}

}  // namespace

DiarizationResult OnnxDiarizer::reconstruct_turns(std::uint64_t sample_count,
                                                  const std::vector<WindowActivity>& windows,
                                                  const SegmentEmbeddings& segments) const {
  const Labels labels = clusterer_->cluster(prepare_embeddings(segments.embeddings, center_embeddings_));
  const std::size_t k_count = labels.empty() ? 1 : *std::max_element(labels.begin(), labels.end()) + 1;
  std::map<SegmentKey, std::uint32_t> label_of;
  for (std::size_t i = 0; i < segments.keys.size() && i < labels.size(); ++i)
    label_of[segments.keys[i]] = labels[i];

  const std::size_t w_count = windows.size();
  // At least one whole frame must fit, or n_frames - 1 below would wrap around.
  if (w_count == 0 || sample_count < kFrameSamples) return {};
  const std::uint64_t t_count = ((w_count - 1) * hop_samples_ + kWindowSamples) / kFrameSamples + 1;
  // Frames past the end of the audio, which the last window may cover, get no votes and yield no
  // turns.
  const std::uint64_t n_frames = std::min<std::uint64_t>(t_count, sample_count / kFrameSamples);

  std::vector<float> sum(t_count, 0.0f);
  std::vector<float> cover(t_count, 0.0f);
  std::vector<std::uint32_t> score(n_frames * k_count, 0);
  for (std::size_t w = 0; w < w_count; ++w) {
    const auto& frames = windows[w];
    const std::uint64_t start =
        round_half_up(static_cast<float>(w * hop_samples_) / static_cast<float>(kFrameSamples));
    // The window's local speakers as clusters; those without an embedding count for nothing.
    std::array<std::optional<std::uint32_t>, kLocalSpeakers> cluster_of{};
    for (std::size_t s = 0; s < kLocalSpeakers; ++s) {
      if (auto it = label_of.find({w, s}); it != label_of.end()) cluster_of[s] = it->second;
    }
    for (std::size_t j = 0; j < frames.size() && start + j < t_count; ++j) {
      sum[start + j] += static_cast<float>(frames[j][0] + frames[j][1] + frames[j][2]);
      cover[start + j] += 1.0f;
    }
    for (std::size_t j = 0; j < frames.size() && start + j < n_frames; ++j) {
      std::uint32_t* row = score.data() + (start + j) * k_count;
      for (std::size_t s = 0; s < kLocalSpeakers; ++s) {
        if (frames[j][s] == 0 || !cluster_of[s]) continue;
        const std::uint32_t k = *cluster_of[s];
        // Cluster activity is 0 or 1 per frame, however many local speakers map to it.
        bool already = false;
        for (std::size_t o = 0; o < s; ++o) already = already || (frames[j][o] != 0 && cluster_of[o] == k);
        if (!already) row[k] += 1;
      }
    }
  }

  std::vector<std::vector<std::uint8_t>> active(k_count, std::vector<std::uint8_t>(n_frames, 0));
  std::vector<std::uint32_t> order(k_count);
  for (std::uint64_t t = 0; t < n_frames; ++t) {
    // The mean number of active local speakers over the covering windows, rounded: 1, 2 and 2 give
    // 5 / 3 + 0.5 = 2.17, so 2.
    const std::size_t count =
        cover[t] > 0 ? static_cast<std::size_t>(std::floor(sum[t] / cover[t] + 0.5f)) : 0;
    if (count == 0) continue;
    const std::uint32_t* row = score.data() + t * k_count;
    // The previous frame left order sorted by its own votes, so it is refilled; the stable sort
    // then ranks tied clusters by lower number.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return row[a] > row[b]; });
    for (std::size_t r = 0; r < std::min(count, k_count); ++r) active[order[r]][t] = 1;
  }

  DiarizationResult turns;
  for (std::uint32_t k = 0; k < k_count; ++k) {
    std::vector<std::pair<float, float>> segs;
    std::optional<std::uint64_t> run;
    for (std::uint64_t t = 0; t < n_frames; ++t) {
      // A run ends at the time of the first inactive frame after it; one still open at the end
      // takes the last frame's time instead.
      if (active[k][t] != 0 && !run) run = t;
      if (active[k][t] == 0 && run) {
        segs.emplace_back(frame_time(*run), frame_time(t));
        run.reset();
      }
    }
    if (run) segs.emplace_back(frame_time(*run), frame_time(n_frames - 1));
    std::vector<std::pair<float, float>> merged;
    for (const auto& seg : segs) {
      // Gaps are closed before the length test, so short pieces close together can pass as one.
      // With a limit of 0.5, 1.0 to 2.0 and 2.4 to 3.0 become 1.0 to 3.0.
      if (!merged.empty() && seg.first - merged.back().second <= min_duration_off_) {
        merged.back().second = std::max(merged.back().second, seg.second);
      } else {
        merged.push_back(seg);
      }
    }
    for (const auto& [start, end] : merged) {
      if (end - start > min_duration_on_) turns.push_back({to_ms(start), to_ms(end), k});
    }
  }
  // Turns arrive grouped by cluster, so those with equal start and end keep the lower cluster
  // first.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  return turns;
}

}  // namespace kelvanto::diarize
