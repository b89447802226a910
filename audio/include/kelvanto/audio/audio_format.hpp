#pragma once

#include <cstdint>

namespace kelvanto::audio {

// What a caller asks of a recording writer. Recordings are 16000 Hz, 2 channels, 16 bits.
struct AudioFormat {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 2;
  std::uint16_t bits_per_sample = 16;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

inline constexpr AudioFormat kRecordingFormat{16000, 2, 16};

// One frame of a recording: channel 0 the microphone, channel 1 the system audio.
struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;

  friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

}  // namespace kelvanto::audio
