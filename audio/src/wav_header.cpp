/*
 * Walks the chunks of a RIFF/WAVE stream until it meets the data chunk, then checks that the
 * fields describe whole frames. read_chunks does the parsing and rejects a broken layout;
 * read_header calls it and judges the values it gathered. The stream position carries the state
 * between steps, so the stream must start at the file's first byte, and success leaves it at the
 * first sample byte.
 */
#include "wav_header.hpp"

#include <array>
#include <cstring>
#include <string>

namespace kelvanto::audio::wav {
namespace {

using Kind = ImportError::Kind;

constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}
std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

ImportError corrupt(std::string detail) {
  return {Kind::corrupt, std::move(detail)};
}

bool read_exact(std::FILE* file, unsigned char* into, std::size_t size) {
  return std::fread(into, 1, size, file) == size;
}

// RIFF/WAVE with its fmt chunk before the data chunk; chunks in between are skipped.
std::expected<Header, ImportError> read_chunks(std::FILE* file) {
  std::array<unsigned char, 12> riff{};
  if (!read_exact(file, riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(corrupt("not a RIFF WAVE file"));
  }
  Header header;
  bool have_format = false;
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    if (!read_exact(file, chunk.data(), chunk.size())) return std::unexpected(corrupt("no data chunk"));
    const std::uint32_t size = le32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!have_format) return std::unexpected(corrupt("data chunk before the fmt chunk"));
      header.data_bytes = size;
      return header;
    }
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      // The upper bound keeps the read inside the 1024-byte buffer; the lower one covers the last
      // field read, bits at offset 14.
      if (size < 16 || size > 1024) return std::unexpected(corrupt("bad fmt chunk size"));
      std::array<unsigned char, 1024> format{};
      if (!read_exact(file, format.data(), size)) return std::unexpected(corrupt("truncated fmt chunk"));
      header.format = le16(format.data());
      header.channels = le16(format.data() + 2);
      header.sample_rate = le32(format.data() + 4);
      header.bits = le16(format.data() + 14);
      if (header.format == kFormatExtensible) {
        // The sub-format starts at byte 24 of a 40-byte extensible chunk, and its first two bytes
        // hold the real format code.
        if (size < 40) return std::unexpected(corrupt("truncated extensible fmt chunk"));
        header.format = le16(format.data() + 24);
      }
      have_format = true;
      // Chunks are padded to an even length, so 17 bytes of fmt are followed by one pad byte.
      if (size % 2 != 0 && std::fseek(file, 1, SEEK_CUR) != 0)
        return std::unexpected(corrupt("truncated chunk"));
      continue;
    }
    // Seeking past the end of a regular file succeeds, so a chunk cut short shows up as a missing
    // data chunk on the next read.
    if (std::fseek(file, static_cast<long>(size) + (size % 2), SEEK_CUR) != 0) {
      return std::unexpected(corrupt("truncated chunk"));
    }
  }
}

}  // namespace

std::expected<Header, ImportError> read_header(std::FILE* file) {
  auto header = read_chunks(file);
  if (!header) return header;
  if (header->format != kFormatPcm && header->format != kFormatFloat) {
    return std::unexpected(corrupt("unsupported WAV encoding " + std::to_string(header->format)));
  }
  // Zero channels or bits must be ruled out first, as both lead to divisors below.
  if (header->channels == 0 || header->bits == 0 || header->bits % 8 != 0) {
    return std::unexpected(corrupt("bad WAV format"));
  }
  const std::uint64_t sample_bytes = header->bits / 8U;
  // Stereo 16-bit data of 10 bytes is 5 samples, which leaves half a frame and fails; zero bytes
  // pass.
  if (header->data_bytes % sample_bytes != 0 || (header->data_bytes / sample_bytes) % header->channels != 0) {
    return std::unexpected(corrupt("data length is not a whole number of frames"));
  }
  return header;
}

}  // namespace kelvanto::audio::wav
