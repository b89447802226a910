/*
 * Turns a voiceprint into raw bytes and back by copying its floats unchanged, so decoding returns
 * bit for bit what was encoded.
 */
#include "kelvanto/voiceid/voiceprint.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvanto::voiceid {

static_assert(std::endian::native == std::endian::little, "the stored voiceprint is a copy of host floats");

std::string encode_voiceprint(std::span<const float> voiceprint) {
  std::string bytes(voiceprint.size() * sizeof(float), '\0');
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(bytes.data(), voiceprint.data(), bytes.size());
  return bytes;
}

std::optional<Voiceprint> decode_voiceprint(std::span<const unsigned char> bytes) {
  // With four-byte floats, 8 bytes give two values and 10 are refused; no bytes give an empty
  // voiceprint.
  if (bytes.size() % sizeof(float) != 0) return std::nullopt;
  Voiceprint voiceprint(bytes.size() / sizeof(float));
  if (!bytes.empty()) std::memcpy(voiceprint.data(), bytes.data(), bytes.size());
  return voiceprint;
}

}  // namespace kelvanto::voiceid
