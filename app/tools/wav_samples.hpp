#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelvanto::app::tools {

struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // mono: the channels averaged
};

// Reads a RIFF WAVE file of 16-bit PCM or 32-bit float samples, any channel count.
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);
std::expected<WavAudio, std::string> parse_wav(std::span<const std::uint8_t> bytes);

}  // namespace kelvanto::app::tools
