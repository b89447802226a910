#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvanto::app::pipeline {

// The longest clip kept with a voice sample.
inline constexpr std::int64_t kMaxClipMs = 8000;

// The one writer of sample clips: 16-bit mono PCM WAV at 16 kHz with the 44-byte header, of the
// 16 kHz `samples` from `start_ms` up to `end_ms`, at most the first 8000 ms of that span. None
// when nothing is left.
std::optional<std::string> encode_wav_clip(std::span<const float> samples, std::int64_t start_ms,
                                           std::int64_t end_ms);

}  // namespace kelvanto::app::pipeline
