/*
 * Unpacks an embedding stored as two-byte half-precision numbers, low byte first, into floats, and
 * refuses an odd byte count.
 */
#include <bit>
#include <cmath>

#include "kelvanto/vault/index_rows.hpp"

namespace kelvanto::vault {
namespace {

// Every half-precision value, subnormals, infinities and NaN included, is exact as a float.
float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half >> 15) << 31;
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  // The exponent bias goes from 15 to 127, hence 112, and the 10 mantissa bits move to the top of
  // 23. 0x3C00 has exponent 15, which becomes 127 and gives 1.0.
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  // Subnormals have no implied leading 1: mantissa 1 is 2^-24, and mantissa 0 gives zero.
  const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  return sign ? -magnitude : magnitude;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_f16_vector(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) {
    return std::unexpected(std::string("embedding BLOB length is not a multiple of 2 (not float16-packed)"));
  }
  std::vector<float> values;
  values.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    values.push_back(half_to_float(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return values;
}

}  // namespace kelvanto::vault
