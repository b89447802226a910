/*
 * Works out who speaks in each transcript segment when the owner has a microphone lane and the
 * others come from a system lane. Speech spans are found by loudness on the microphone, spans that
 * merely echo the system lane are dropped, and the rest are merged with the clustered speaker
 * turns. Each segment then takes the label with the most overlapping time. Separate helpers
 * compare cluster embeddings by cosine to tell which clusters match, or differ from, a known
 * voice. Sample positions are converted at 16 samples per millisecond throughout.
 */
#include "kelvanto/diarize/turn_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kelvanto::diarize {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;
// Largest shift tried in either direction when looking for an echo: 2400 samples, or 150 ms at 16
// samples per millisecond.
constexpr std::int64_t kMaxLag = 2400;
constexpr float kEchoPeak = 0.7f;
constexpr std::uint64_t kFramesPerRead = 1024;

std::uint64_t sample_to_ms(std::uint64_t i) {
  return i * 1000 / 16000;
}

float sum_of_squares(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace

// Returns nothing when there is no meaningful angle: different lengths, empty input or a vector of
// almost no length. Callers must treat that as unknown, not as 0. The clamp removes rounding that
// could push parallel vectors slightly past 1.
std::optional<float> plain_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  float dot = 0;
  float na = 0;
  float nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float norm_a = std::sqrt(na);
  const float norm_b = std::sqrt(nb);
  if (norm_a <= kEpsilon || norm_b <= kEpsilon) return std::nullopt;
  return std::clamp(dot / (norm_a * norm_b), -1.0f, 1.0f);
}

std::vector<Span> detect_speech_spans(std::span<const float> lane, const SpeechSpanConfig& config) {
  return detect_speech_spans(base::SpanSource(lane), config);
}

// Uses two loudness limits so that speech does not flicker. With open 0.02 and close 0.01, frames
// of 0.03, 0.015 and 0.005 open at the first, stay open through the second and end where the third
// begins.
std::vector<Span> detect_speech_spans(const base::SampleSource& lane, const SpeechSpanConfig& config) {
  const std::size_t frame = std::max<std::uint64_t>(config.frame_ms * 16, 1);
  // A block is a whole number of frames, so `at % block` reaches zero exactly once per 1024 frames
  // and no frame straddles two reads. The last request may reach past the end of the lane.
  const std::uint64_t block = std::uint64_t{frame} * kFramesPerRead;
  std::vector<float> buffer;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> raw;
  bool active = false;
  std::uint64_t start = 0;
  for (std::uint64_t at = 0; at < lane.size(); at += frame) {
    if (at % block == 0) buffer = lane.slice(at, at + block);
    // The last frame may be short; its RMS is divided by its own length, so it is not diluted.
    const auto piece = std::span<const float>(buffer).subspan(
        static_cast<std::size_t>(at % block),
        static_cast<std::size_t>(std::min<std::uint64_t>(frame, lane.size() - at)));
    const float rms = std::sqrt(sum_of_squares(piece) / static_cast<float>(piece.size()));
    if (!active && rms >= config.open_rms) {
      active = true;
      start = at;
    } else if (active && rms < config.close_rms) {
      raw.emplace_back(start, at);
      active = false;
    }
  }
  // Speech still running at the end of the lane is closed there, otherwise it would be lost.
  if (active) raw.emplace_back(start, lane.size());
  std::vector<Span> spans;
  for (const auto& [a, b] : raw) spans.emplace_back(sample_to_ms(a), sample_to_ms(b));
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& x, const Span& y) { return x.first < y.first; });
  std::vector<Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty()) {
      const std::uint64_t gap = s.first > merged.back().second ? s.first - merged.back().second : 0;
      // With a merge gap of 300 ms, 0-1000 and 1200-1500 become 0-1500. Overlapping or touching
      // spans have a gap of 0 and are joined as well.
      if (gap <= config.merge_gap_ms) {
        merged.back().second = std::max(merged.back().second, s.second);
        continue;
      }
    }
    merged.push_back(s);
  }
  // Short spans are removed only after merging, so bursts that add up survive: with a minimum of
  // 250 ms, two 200 ms bursts joined across 100 ms make 500 ms and stay.
  std::erase_if(merged, [&](const Span& s) { return s.second - s.first < config.min_span_ms; });
  return merged;
}

std::vector<Span> drop_echo_spans(std::span<const Span> spans, std::span<const float> microphone,
                                  std::span<const float> system) {
  return drop_echo_spans(spans, base::SpanSource(microphone), base::SpanSource(system));
}

// Drops a microphone span when the system lane holds nearly the same waveform within 150 ms either
// way. The correlation is divided by both energies, so volume does not matter: a system lane at
// half amplitude still peaks at 1. Without evidence, as when a lane ends before the span or is all
// zeros, the span is kept. Cost grows with span length times 4801 lags.
std::vector<Span> drop_echo_spans(std::span<const Span> spans, const base::SampleSource& microphone,
                                  const base::SampleSource& system) {
  std::vector<Span> kept;
  for (const Span& span : spans) {
    const std::uint64_t i = span.first * 16;
    const std::uint64_t j = span.second * 16;
    const std::uint64_t mic_end = std::min<std::uint64_t>(j, microphone.size());
    const std::uint64_t sys_end = std::min<std::uint64_t>(j, system.size());
    if (i >= mic_end || i >= sys_end) {
      kept.push_back(span);
      continue;
    }
    const auto mic_samples = microphone.slice(i, mic_end);
    const auto sys_samples = system.slice(i, sys_end);
    const std::span<const float> mic = mic_samples;
    const std::span<const float> sys = sys_samples;
    const float e_mic = sum_of_squares(mic);
    const float e_sys = sum_of_squares(sys);
    if (e_mic == 0.0f || e_sys == 0.0f) {
      kept.push_back(span);
      continue;
    }
    // Two separate roots keep the product of the energies from overflowing or vanishing in single
    // precision.
    const float scale = std::sqrt(e_mic) * std::sqrt(e_sys);
    float peak = 0.0f;
    const auto mic_len = static_cast<std::int64_t>(mic.size());
    const auto sys_len = static_cast<std::int64_t>(sys.size());
    for (std::int64_t lag = -kMaxLag; lag <= kMaxLag; ++lag) {
      // These bounds keep both n and n + lag inside their lanes. A lag of -100 starts at n = 100,
      // and when the shifted lanes do not meet the loop is empty and the sum is 0.
      const std::int64_t first = std::max<std::int64_t>(0, -lag);
      const std::int64_t last = std::min(mic_len, sys_len - lag);
      float sum = 0.0f;
      for (std::int64_t n = first; n < last; ++n) sum += mic[n] * sys[n + lag];
      // The sign is kept and the peak starts at 0, so a polarity-inverted copy does not count as
      // an echo.
      peak = std::max(peak, sum / scale);
    }
    if (!(peak >= kEchoPeak)) kept.push_back(span);
  }
  return kept;
}

// Puts both sources into one list ordered by start time, with the speaker order deciding equal
// starts. Empty or reversed entries are left out; overlapping turns are kept as they are, since
// people can talk at once.
std::vector<LabelledTurn> merge_turn_lists(std::span<const Span> owner_spans,
                                           std::span<const SpeakerTurn> turns) {
  std::vector<LabelledTurn> out;
  for (const auto& [start, end] : owner_spans) {
    if (start < end) out.push_back({TurnSpeaker::Owner(), start, end});
  }
  for (const auto& t : turns) {
    if (t.start_ms < t.end_ms) out.push_back({TurnSpeaker::Cluster(t.speaker), t.start_ms, t.end_ms});
  }
  std::stable_sort(out.begin(), out.end(), [](const LabelledTurn& a, const LabelledTurn& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return a.speaker < b.speaker;
  });
  return out;
}

// Returns one entry per segment in the same order. For segment 0-1000 with the owner at 0-500 and
// cluster 2 at 400-1000, the totals are 500 and 600, so the label is "Speaker 3". A segment that
// is empty or touches no turn gets no label.
std::vector<std::optional<std::string>> label_segments_by_turns(std::span<const LabelledTurn> turns,
                                                                std::span<const Span> segments) {
  std::vector<std::optional<std::string>> labels;
  for (const auto& [s, e] : segments) {
    if (s >= e) {
      labels.emplace_back();
      continue;
    }
    std::uint64_t owner = 0;
    std::map<std::uint32_t, std::uint64_t> clusters;
    for (const auto& t : turns) {
      const std::uint64_t lo = std::max(s, t.start_ms);
      const std::uint64_t hi = std::min(e, t.end_ms);
      if (lo >= hi) continue;
      if (t.speaker.owner) {
        owner += hi - lo;
      } else {
        clusters[t.speaker.cluster] += hi - lo;
      }
    }
    std::optional<std::pair<std::uint32_t, std::uint64_t>> best;
    for (const auto& [k, total] : clusters) {
      // The map runs in rising cluster number and only a strictly larger total replaces the best,
      // so a tie between clusters goes to the lowest number.
      if (!best || total > best->second) best = {k, total};
    }
    // The owner wins a tie against the best cluster. Clusters count from 0 but are shown from 1,
    // and the largest number is held in place so that adding 1 cannot wrap to 0.
    if (best && best->second > owner) {
      const std::uint32_t shown = best->first == UINT32_MAX ? UINT32_MAX : best->first + 1;
      labels.emplace_back("Speaker " + std::to_string(shown));
    } else if (owner > 0) {
      labels.emplace_back("You");
    } else {
      labels.emplace_back();
    }
  }
  return labels;
}

std::vector<std::optional<std::string>> label_segments_by_owner_lane(std::span<const float> microphone,
                                                                     std::span<const float> system,
                                                                     std::span<const SpeakerTurn> turns,
                                                                     std::span<const Span> segments,
                                                                     const SpeechSpanConfig& config) {
  return label_segments_by_owner_lane(base::SpanSource(microphone), base::SpanSource(system), turns, segments,
                                      config);
}

std::vector<std::optional<std::string>> label_segments_by_owner_lane(const base::SampleSource& microphone,
                                                                     const base::SampleSource& system,
                                                                     std::span<const SpeakerTurn> turns,
                                                                     std::span<const Span> segments,
                                                                     const SpeechSpanConfig& config) {
  const auto spans = detect_speech_spans(microphone, config);
  // Echoes have to go before the lists are merged, or other people's voices picked up by the
  // microphone would count as the owner's time.
  const auto kept = drop_echo_spans(spans, microphone, system);
  return label_segments_by_turns(merge_turn_lists(kept, turns), segments);
}

// Collects the clusters whose profile reaches the threshold, equality included. Profiles that are
// empty or of another length are passed over.
std::set<std::uint32_t> owner_lane_clusters(std::span<const ClusterProfile> profiles,
                                            std::span<const float> reference, float threshold) {
  std::set<std::uint32_t> out;
  for (const auto& p : profiles) {
    if (p.embedding.empty() || p.embedding.size() != reference.size()) continue;
    const auto c = plain_cosine(p.embedding, reference);
    if (c && *c >= threshold) out.insert(p.cluster);
  }
  return out;
}

// Gives one flag per item, in order; a single matching profile is enough. A missing embedding
// yields false, so the flags stay aligned with the items.
std::vector<bool> flag_clusters_matching_profiles(std::span<const OptionalEmbedding> items,
                                                  std::span<const ClusterProfile> profiles, float threshold) {
  std::vector<bool> flags;
  for (const auto& item : items) {
    bool match = false;
    if (item && !item->empty()) {
      for (const auto& p : profiles) {
        if (p.embedding.size() != item->size()) continue;
        const auto c = plain_cosine(*item, p.embedding);
        if (c && *c >= threshold) {
          match = true;
          break;
        }
      }
    }
    flags.push_back(match);
  }
  return flags;
}

// Not the opposite of a match: an item is flagged only when a cosine exists and lies below the
// threshold. A missing, mismatched or zero embedding on either side gives false, so lack of data
// never marks a cluster as different.
std::vector<bool> flag_clusters_unlike_profile(std::span<const OptionalEmbedding> items,
                                               const OptionalEmbedding& reference, float threshold) {
  std::vector<bool> flags;
  for (const auto& item : items) {
    bool unlike = false;
    if (reference && !reference->empty() && item && item->size() == reference->size()) {
      const auto c = plain_cosine(*item, *reference);
      unlike = c && *c < threshold;
    }
    flags.push_back(unlike);
  }
  return flags;
}

}  // namespace kelvanto::diarize
