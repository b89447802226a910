#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvanto::voiceid {

// A speaker embedding: 256 values from the extractor, any length accepted by the arithmetic.
using Voiceprint = std::vector<float>;

// The stored form: each value's 4 bytes little-endian, nothing else.
std::string encode_voiceprint(std::span<const float> voiceprint);
// None when the byte length is not a multiple of 4; empty bytes give an empty voiceprint.
std::optional<Voiceprint> decode_voiceprint(std::span<const unsigned char> bytes);

}  // namespace kelvanto::voiceid
