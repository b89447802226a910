#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/diarize/types.hpp"

namespace kelvanto::diarize {

// The pieces of a live window pass that need nothing but the engine's output.

struct LiveBand {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t speaker = 0;
  friend bool operator==(const LiveBand&, const LiveBand&) = default;
};

// One local speaker of a window: its spans on the recording's time line and its centroid
// (empty when it pooled no embedding, or embeddings of unequal length).
struct WindowSpeaker {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::vector<float> centroid;
  std::size_t pooled = 0;  // embeddings pooled into the centroid
};

// Groups the window's turns by local speaker (ascending), gives each embedding to the speaker
// whose spans it overlaps most (the smaller index among equals), and shifts the spans by the
// window's offset.
std::vector<WindowSpeaker> window_speakers(const DiarizationResult& turns,
                                           const std::vector<SpeakerEmbedding>& embeddings,
                                           std::uint64_t window_offset_ms);

// Bands of one speaker that touch or overlap, one after the other, become one.
std::vector<LiveBand> merge_band_history(const std::vector<LiveBand>& history);

// Speaker number + 1 in bijective base 26: 0 is "A", 25 "Z", 26 "AA", 702 "AAA".
std::string band_label(std::uint32_t speaker);

}  // namespace kelvanto::diarize
