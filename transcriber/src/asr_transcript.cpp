#include <fstream>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/asr_client.hpp"

namespace kelvanto::transcriber {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct WavFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The "fmt " chunk of a RIFF/WAVE file; none when the file is not one.
std::optional<WavFormat> wav_format(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE")
    return std::nullopt;
  unsigned char header[8];
  while (in.read(reinterpret_cast<char*>(header), sizeof header)) {
    const std::uint32_t size = le32(header + 4);
    if (std::string_view(reinterpret_cast<char*>(header), 4) == "fmt ") {
      unsigned char fmt[16];
      if (size < sizeof fmt || !in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return std::nullopt;
      const auto channels = static_cast<std::uint16_t>(fmt[2] | (fmt[3] << 8));
      const std::uint32_t rate = le32(fmt + 4);
      if (channels == 0 || rate == 0) return std::nullopt;
      return WavFormat{rate, channels};
    }
    in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
  }
  return std::nullopt;
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

vault::TranscriptDocument asr_response_to_transcript(const AsrResponse& response, const std::filesystem::path& audio) {
  vault::TranscriptDocument doc;
  doc.model = "parakeet-tdt-0.6b-v2-" + response.version;
  doc.source_path = audio;
  doc.language = "en";
  doc.duration_ms = non_negative(response.audio_ms);
  doc.created_at = base::system_clock().now_utc();
  const auto format = wav_format(audio);
  doc.source_sample_rate_hz = format ? format->rate : 16000;
  doc.source_channels = format ? format->channels : 1;
  doc.segments.reserve(response.segments.size());
  for (const auto& segment : response.segments) {
    vault::TranscriptSegment out;
    out.text = std::string(base::unicode::trim(segment.text));
    out.start_ms = non_negative(segment.start_ms);
    out.end_ms = non_negative(segment.end_ms);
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
