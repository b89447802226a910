#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvanto::voiceid {

// One output sample per block of `factor` input samples: the block's mean (the last block may
// be shorter). Mixes interleaved audio to mono when `factor` is the channel count.
std::vector<float> decimate_by_mean(std::span<const float> samples, std::uint16_t factor);

// At least 3 s of 100-ms frames of 16 kHz audio whose RMS reaches 0.01.
bool has_enough_voiced_audio(std::span<const float> samples);

}  // namespace kelvanto::voiceid
