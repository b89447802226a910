#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvanto::diarize {

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::uint64_t kWindowSamples = 160000;
inline constexpr std::uint64_t kFrameSamples = 270;
inline constexpr float kFrameStepSecs = 0.016875f;
inline constexpr std::size_t kLocalSpeakers = 3;

struct SpeakerTurn {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t speaker = 0;

  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

// Ordered by start, then end.
using DiarizationResult = std::vector<SpeakerTurn>;

// Called with (done, total); total is always 100.
using DiarizeProgress = std::function<void(std::uint32_t, std::uint32_t)>;

struct SegmentWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive

  friend bool operator==(const SegmentWindow&, const SegmentWindow&) = default;
};

using FrameActivity = std::array<std::uint8_t, kLocalSpeakers>;
using WindowActivity = std::vector<FrameActivity>;

struct SegmentationOutput {
  std::vector<WindowActivity> windows;                   // per window its frames, unmasked
  std::vector<std::array<bool, kLocalSpeakers>> frames;  // every frame of every window in order
  std::uint64_t local_speakers = kLocalSpeakers;
  float frame_step_s = kFrameStepSecs;
};

struct SegmentKey {
  std::uint64_t chunk = 0;
  std::uint64_t speaker = 0;

  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
  friend auto operator<=>(const SegmentKey&, const SegmentKey&) = default;
};

struct SpeakerEmbedding {
  std::vector<float> vector;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  float clean_fraction = 0;
};

struct SegmentEmbeddings {
  std::vector<SegmentKey> keys;
  std::vector<SpeakerEmbedding> embeddings;
};

// The windows of n samples at hop h: full windows every h samples, then a shorter tail window
// ending at the last sample when the hops do not meet the end.
std::vector<SegmentWindow> plan_windows(std::uint64_t n, std::uint64_t hop);

}  // namespace kelvanto::diarize
