/*
 * Builds a transcript document from an ASR response and reads basic facts about an audio file from
 * its WAV or FLAC header, without decoding samples. The transcript takes its times and texts from
 * the response and only its source rate and channel count from the file, whereas
 * audio_header_duration_ms relies on the file alone.
 */
#include <fstream>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/asr_client.hpp"

namespace kelvanto::transcriber {
namespace {

// Bytes 80 3E 00 00 (hex) give 0x3E80, or 16000. The top byte is widened to unsigned first because
// a plain int shift by 24 could reach the sign bit.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct WavFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t byte_rate = 0;
};

struct WavHeader {
  WavFormat format;
  std::optional<std::uint32_t> data_bytes;  // the "data" chunk's size, when it follows the format
};

// The "fmt " chunk of a RIFF/WAVE file (and the size of the "data" chunk after it); none when the
// file is not one.
std::optional<WavHeader> wav_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE")
    return std::nullopt;
  std::optional<WavHeader> found;
  unsigned char header[8];
  while (in.read(reinterpret_cast<char*>(header), sizeof header)) {
    const std::string_view id(reinterpret_cast<char*>(header), 4);
    const std::uint32_t size = le32(header + 4);
    // Only the first format chunk counts; a repeated one falls through to the skip at the bottom
    // of the loop.
    if (id == "fmt " && !found) {
      unsigned char fmt[16];
      if (size < sizeof fmt || !in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return std::nullopt;
      const auto channels = static_cast<std::uint16_t>(fmt[2] | (fmt[3] << 8));
      const std::uint32_t rate = le32(fmt + 4);
      if (channels == 0 || rate == 0) return std::nullopt;
      found = WavHeader{{rate, channels, le32(fmt + 8)}, std::nullopt};
      // Moves past whatever follows the 16 bytes already read. RIFF pads odd chunks to an even
      // length, hence the extra size & 1: a chunk of 5 bytes takes up 6.
      in.seekg(static_cast<std::streamoff>(size - sizeof fmt) + (size & 1), std::ios::cur);
      continue;
    }
    // The walk stops at the samples without reading them. Data that comes before the format yields
    // an empty result.
    if (id == "data") {
      if (found) found->data_bytes = size;
      return found;
    }
    in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
  }
  return found;
}

std::optional<WavFormat> wav_format(const std::filesystem::path& path) {
  const auto header = wav_header(path);
  if (!header) return std::nullopt;
  return header->format;
}

// From a FLAC file's STREAMINFO block: total samples over the rate.
std::optional<std::uint64_t> flac_duration_ms(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[4 + 4 + 18];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  if (std::string_view(reinterpret_cast<char*>(head), 4) != "fLaC" || (head[4] & 0x7f) != 0)
    return std::nullopt;
  const unsigned char* info = head + 8;
  // The rate is 20 bits wide: 0A C4 4x (hex) gives 0xAC44, or 44100. The total sample count that
  // follows has 36 bits, starting in the low half of info[13], so the 64-bit product below cannot
  // overflow.
  const std::uint32_t rate = (info[10] << 12) | (info[11] << 4) | (info[12] >> 4);
  const std::uint64_t samples = (static_cast<std::uint64_t>(info[13] & 0x0f) << 32) |
                                (static_cast<std::uint64_t>(info[14]) << 24) | (info[15] << 16) |
                                (info[16] << 8) | info[17];
  if (rate == 0) return std::nullopt;
  return samples * 1000 / rate;
}

std::uint64_t non_negative(std::int64_t value) {
  // A plain cast would turn -5 into an enormous time.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t audio_header_duration_ms(const std::filesystem::path& audio) {
  // 320000 data bytes at 32000 bytes a second give 10000 ms; the product is 64-bit because 32 bits
  // would overflow beyond about 4 MB. With no usable header the result is 0.
  if (const auto header = wav_header(audio); header && header->data_bytes && header->format.byte_rate > 0)
    return static_cast<std::uint64_t>(*header->data_bytes) * 1000 / header->format.byte_rate;
  return flac_duration_ms(audio).value_or(0);
}

vault::TranscriptDocument asr_response_to_transcript(const AsrResponse& response,
                                                     const std::filesystem::path& audio) {
  vault::TranscriptDocument doc;
  // Version 2's transcripts keep the name they were stored with.
  doc.model =
      (response.version == "v3" ? "parakeet-tdt-0.6b-v3-" : "parakeet-tdt-0.6b-v2-") + response.version;
  doc.source_path = audio;
  doc.language = "en";
  doc.duration_ms = non_negative(response.audio_ms);
  doc.created_at = base::system_clock().now_utc();
  // Only a WAV header supplies these two; other files are recorded as 16000 Hz with one channel.
  const auto format = wav_format(audio);
  doc.source_sample_rate_hz = format ? format->rate : 16000;
  doc.source_channels = format ? format->channels : 1;
  doc.segments.reserve(response.segments.size());
  for (const auto& segment : response.segments) {
    vault::TranscriptSegment out;
    out.text = std::string(base::unicode::trim(segment.text));
    out.start_ms = non_negative(segment.start_ms);
    out.end_ms = non_negative(segment.end_ms);
    // The segment's confidence is the plain mean of its words, so 0.5 and 1.0 give 0.75. Without
    // words it keeps its default, which avoids dividing by zero.
    if (!segment.words.empty()) {
      float sum = 0;
      for (const auto& word : segment.words) sum += word.confidence;
      out.confidence = sum / static_cast<float>(segment.words.size());
    }
    doc.segments.push_back(std::move(out));
  }
  return doc;
}

}  // namespace kelvanto::transcriber
