#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/voiceid/embedder.hpp"
#include "kelvanto/voiceid/time_range.hpp"

namespace kelvanto::voiceid {

struct Cohort;

// One stretch of one diarized speaker.
struct SpeakerTurn {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t cluster = 0;
};

// A cluster's fingerprint, pooled from its cleanest speech, and its speech totals.
struct SpeakerProfile {
  std::uint32_t cluster = 0;
  Voiceprint fingerprint;
  std::vector<TimeRange> sample_ranges;  // longest first
  std::uint64_t total_speech_ms = 0;
  std::uint64_t reliable_speech_ms = 0;  // turns of 3 s or more
  std::uint64_t turn_count = 0;
  std::uint64_t excluded_ms = 0;
  friend bool operator==(const SpeakerProfile&, const SpeakerProfile&) = default;
};

struct ProfileOptions {
  std::uint64_t min_speech_ms = 0;
  float min_agreement = 0.5F;
  std::size_t max_sample_ranges = 1;
  std::optional<Voiceprint> owner_voiceprint;
  const Cohort* cohort = nullptr;
};

// One profile per cluster with enough speech, in ascending cluster order, or the embedder's
// first failure. `audio` is the whole recording at 16 kHz.
Result<std::vector<SpeakerProfile>> build_speaker_profiles(std::span<const SpeakerTurn> turns,
                                                           std::span<const float> audio,
                                                           const SpeakerEmbedder& embedder,
                                                           const ProfileOptions& options);
// The same over audio read a range at a time.
Result<std::vector<SpeakerProfile>> build_speaker_profiles(std::span<const SpeakerTurn> turns,
                                                           const base::SampleSource& audio,
                                                           const SpeakerEmbedder& embedder,
                                                           const ProfileOptions& options);

// Longer first; equal lengths by start, earlier first.
void sort_ranges_longest_first(std::vector<TimeRange>& ranges);

// One voiceprint per range (a range outside the audio is embedded as empty input).
Result<std::vector<Voiceprint>> embed_ranges(std::span<const TimeRange> ranges, std::span<const float> audio,
                                             const SpeakerEmbedder& embedder);
Result<std::vector<Voiceprint>> embed_ranges(std::span<const TimeRange> ranges,
                                             const base::SampleSource& audio,
                                             const SpeakerEmbedder& embedder);

}  // namespace kelvanto::voiceid
