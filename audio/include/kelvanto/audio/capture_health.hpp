#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kelvanto::audio {

// One lane's audibility record as read at one moment.
struct LaneHealthSnapshot {
  std::uint64_t samples = 0;
  std::uint64_t last_audible_ms = 0;
  float rms = 0.0f;
  float peak_rms = 0.0f;
  bool ever_audible = false;
  std::uint64_t last_samples_ms = 0;  // since the start instant: when the lane last delivered audio

  friend bool operator==(const LaneHealthSnapshot&, const LaneHealthSnapshot&) = default;
};

// One lane's audibility, written by the mixer thread only and read anywhere without a lock:
// every field is its own relaxed atomic.
struct LaneHealth {
  std::atomic<std::uint64_t> samples{0};          // as delivered: every channel, source rate
  std::atomic<std::uint64_t> last_audible_ms{0};  // since the start instant; 0 until heard
  std::atomic<float> rms{0.0f};                   // smoothed level
  std::atomic<float> peak_rms{0.0f};              // highest `rms` so far
  std::atomic<bool> ever_audible{false};
  std::atomic<std::uint64_t> last_samples_ms{0};  // since the start instant; 0 until the first run

  LaneHealthSnapshot snapshot() const;
  void reset();
};

// Both lanes' records; one per recorder, zeroed by every capture start.
struct CaptureHealth {
  LaneHealth mic;
  LaneHealth system;
  std::atomic<bool> system_present{false};

  void reset(bool with_system);
};

// Receives every mixed stretch as 16 kHz mono floats, on the mixer thread; must return promptly.
using LiveAudioSink = std::function<void(std::span<const float>)>;

}  // namespace kelvanto::audio
