/*
 * Decodes a WAVE file held wholly in memory into one mono float track. read_wav loads the bytes
 * and puts the path in front of a parse error; parse_wav walks the RIFF chunks, remembers the
 * format chunk and returns as soon as it has decoded the first data chunk. The format chunk must
 * therefore come before the data, and whatever follows the data is not looked at.
 */
#include "wav_samples.hpp"

#include <bit>
#include <cstring>
#include <fstream>

namespace kelvanto::app::tools {

namespace {

// Builds the value byte by byte, so host byte order and alignment do not matter. There is no
// bounds check: the caller must know that at + 3 is inside the span.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

std::expected<WavAudio, std::string> parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF WAVE file");
  }
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t rate = 0;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32(bytes, at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps body within the file, so this subtraction cannot wrap. Reads inside
    // the chunk rely on this check.
    if (size > bytes.size() - body) return std::unexpected("chunk runs past the end of the file");
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected("format chunk too short");
      format = u16(bytes, body);
      channels = u16(bytes, body + 2);
      rate = u32(bytes, body + 4);
      bits = u16(bytes, body + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format's first two bytes.
      if (format == 0xFFFE && size >= 26) format = u16(bytes, body + 24);
      have_format = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (!have_format) return std::unexpected("data chunk before the format chunk");
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if ((!pcm16 && !float32) || channels == 0) {
        return std::unexpected("only 16-bit PCM and 32-bit float samples are read");
      }
      const std::size_t width = bits / 8;
      // Integer division drops a partial last frame: 10 bytes of 16-bit stereo, 4 bytes a frame,
      // give 2 frames.
      const std::size_t frames = size / (width * channels);
      WavAudio audio{rate, std::vector<float>(frames, 0.0f)};
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
          const std::size_t p = body + (f * channels + c) * width;
          // The signed cast restores negative values: 0x8000 becomes -32768 and then -1.0. Float
          // samples are taken unclamped.
          sum += pcm16 ? static_cast<float>(static_cast<std::int16_t>(u16(bytes, p))) / 32768.0f
                       : std::bit_cast<float>(u32(bytes, p));
        }
        audio.samples[f] = sum / static_cast<float>(channels);
      }
      return audio;
    }
    // Chunks are padded to an even length, so a size of 5 moves on by 6 bytes from the body.
    at = body + size + (size & 1);
  }
  return std::unexpected("no data chunk");
}

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto audio = parse_wav(bytes);
  if (!audio) return std::unexpected(path.string() + ": " + audio.error());
  return audio;
}

}  // namespace kelvanto::app::tools
