#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>

#include "kelvanto/audio/import.hpp"

// The RIFF/WAVE header reader of WAV imports and of the fake host's WAV generator.
namespace kelvanto::audio::wav {

inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Header {
  std::uint16_t format = 0;  // kFormatPcm or kFormatFloat (an extensible header's sub-format)
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_bytes = 0;  // as the header claims; the file may hold less
};

// Reads up to the data chunk's first byte: PCM or float, whole bytes per sample, whole frames.
// Failures are `corrupt` with the reason.
std::expected<Header, ImportError> read_header(std::FILE* file);

}  // namespace kelvanto::audio::wav
