/*
 * Cuts a time range out of 16 kHz mono samples and returns it as a complete 16-bit PCM WAV file in
 * memory. The range is limited to the available samples and to kMaxClipMs, and an empty range
 * gives nullopt. Numbers are written byte by byte, lowest first, as the format demands on any
 * machine.
 */
#include "kelvanto/app/pipeline/wav_clip.hpp"

#include <algorithm>
#include <cmath>

namespace kelvanto::app::pipeline {
namespace {

constexpr std::int64_t kSamplesPerMs = 16;

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

}  // namespace

std::optional<std::string> encode_wav_clip(std::span<const float> samples, std::int64_t start_ms,
                                           std::int64_t end_ms) {
  const auto total = static_cast<std::int64_t>(samples.size());
  // Clamped before multiplying, so the product cannot overflow. A start of 1000 ms is sample
  // 16000, and a negative start becomes 0.
  const std::int64_t first = std::clamp<std::int64_t>(start_ms, 0, INT64_MAX / kSamplesPerMs) * kSamplesPerMs;
  const std::int64_t capped_end = std::min(end_ms, start_ms + kMaxClipMs);
  const std::int64_t last = std::min(total, std::clamp<std::int64_t>(capped_end, 0, INT64_MAX / kSamplesPerMs) * kSamplesPerMs);
  if (first >= last) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(last - first);
  const std::uint32_t data_size = count * 2;
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes. A clip of 1 ms has 16 samples and 32 data
  // bytes, so 68 is written here and the file is 76 bytes long.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (std::int64_t i = first; i < last; ++i) {
    // Clamped first, because a louder sample would not fit into 16 bits. 1.0 becomes 32767 and
    // -1.0 becomes -32767.
    const float x = std::clamp(samples[static_cast<std::size_t>(i)], -1.0F, 1.0F);
    const auto value = static_cast<std::int16_t>(std::lround(x * 32767.0F));
    put_u16(out, static_cast<std::uint16_t>(value));
  }
  return out;
}

}  // namespace kelvanto::app::pipeline
