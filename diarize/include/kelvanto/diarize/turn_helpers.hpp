/*
 * Declares the value types and functions that turn two audio lanes and a diarizer's speaker turns
 * into a speaker label for each transcript segment, and that compare cluster embeddings. The types
 * let one step feed the next: span detection yields (start_ms, end_ms) pairs, echo filtering takes
 * and returns such pairs, merging joins them with SpeakerTurn values into LabelledTurn values, and
 * labelling reads those. Times are in milliseconds, while lanes are float samples. No state is
 * kept between calls, so whatever a function depends on is passed in.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/diarize/types.hpp"

namespace kelvanto::diarize {

// Pure helpers with which the enrichment pass labels transcript segments and filters clusters.

using Span = std::pair<std::uint64_t, std::uint64_t>;  // (start_ms, end_ms)

// The span limits need not be multiples of the frame: with the defaults, 200 ms is six whole 30 ms
// frames and part of a seventh. At 16000 samples per second one such frame is 480 samples. The
// default opening level is twice the closing level.
struct SpeechSpanConfig {
  std::uint64_t frame_ms = 30;
  std::uint64_t min_span_ms = 200;
  std::uint64_t merge_gap_ms = 300;
  float open_rms = 0.02f;
  float close_rms = 0.01f;
};

// Owner comes before every cluster; clusters by index.
struct TurnSpeaker {
  // A default-constructed speaker is the owner, and so is the speaker of a default LabelledTurn.
  bool owner = true;
  std::uint32_t cluster = 0;

  // Fixes the cluster at 0 because the defaulted equality compares both fields; owners built here
  // therefore compare equal.
  static TurnSpeaker Owner() { return {true, 0}; }
  static TurnSpeaker Cluster(std::uint32_t index) { return {false, index}; }
  friend bool operator==(const TurnSpeaker&, const TurnSpeaker&) = default;
  // The owner flag is compared first, since Owner() and Cluster(0) share index 0 and would
  // otherwise tie. The result runs Owner(), Cluster(0), Cluster(1).
  friend auto operator<=>(const TurnSpeaker& a, const TurnSpeaker& b) {
    if (a.owner != b.owner) return a.owner ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.owner ? std::strong_ordering::equal : a.cluster <=> b.cluster;
  }
};

struct LabelledTurn {
  TurnSpeaker speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const LabelledTurn&, const LabelledTurn&) = default;
};

struct ClusterProfile {
  std::uint32_t cluster = 0;
  std::vector<float> embedding;
};

using OptionalEmbedding = std::optional<std::vector<float>>;

std::vector<Span> detect_speech_spans(std::span<const float> lane, const SpeechSpanConfig& config);
std::vector<Span> detect_speech_spans(const base::SampleSource& lane, const SpeechSpanConfig& config);
std::vector<Span> drop_echo_spans(std::span<const Span> spans, std::span<const float> microphone,
                                  std::span<const float> system);
std::vector<Span> drop_echo_spans(std::span<const Span> spans, const base::SampleSource& microphone,
                                  const base::SampleSource& system);
std::vector<LabelledTurn> merge_turn_lists(std::span<const Span> owner_spans,
                                           std::span<const SpeakerTurn> turns);
// An entry may hold no label, so test it before reading the string.
std::vector<std::optional<std::string>> label_segments_by_turns(std::span<const LabelledTurn> turns,
                                                                std::span<const Span> segments);
std::vector<std::optional<std::string>> label_segments_by_owner_lane(std::span<const float> microphone,
                                                                     std::span<const float> system,
                                                                     std::span<const SpeakerTurn> turns,
                                                                     std::span<const Span> segments,
                                                                     const SpeechSpanConfig& config);
std::vector<std::optional<std::string>> label_segments_by_owner_lane(const base::SampleSource& microphone,
                                                                     const base::SampleSource& system,
                                                                     std::span<const SpeakerTurn> turns,
                                                                     std::span<const Span> segments,
                                                                     const SpeechSpanConfig& config);
// The set gives cluster indexes in ascending order without duplicates.
std::set<std::uint32_t> owner_lane_clusters(std::span<const ClusterProfile> profiles,
                                            std::span<const float> reference, float threshold);
// Elements of vector<bool> are read through proxies, so copy one into a bool rather than auto to
// keep its value.
std::vector<bool> flag_clusters_matching_profiles(std::span<const OptionalEmbedding> items,
                                                  std::span<const ClusterProfile> profiles, float threshold);
// Here the reference itself may be absent, unlike the plain span that owner_lane_clusters takes.
std::vector<bool> flag_clusters_unlike_profile(std::span<const OptionalEmbedding> items,
                                               const OptionalEmbedding& reference, float threshold);

// dot(a, b) / (‖a‖ × ‖b‖) clamped to [−1, 1]; none for unequal or empty vectors or a norm at most 2^-23.
std::optional<float> plain_cosine(std::span<const float> a, std::span<const float> b);

}  // namespace kelvanto::diarize
