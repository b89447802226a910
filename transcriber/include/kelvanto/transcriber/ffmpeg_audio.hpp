#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/transcriber/audio.hpp"

namespace kelvanto::transcriber {

// Which containers and codecs a caller accepts (FFmpeg's short names, e.g. "flac", "mp3", "mov").
// Anything else is refused before a decoder is made, so a file never reaches a codec nobody asked for.
struct FfmpegAudioOptions {
  std::vector<std::string> formats;
  std::vector<std::string> codecs;
  // 16- and 32-bit integer output is taken as it is; other sample formats are converted to 16-bit
  // when this is set and refused otherwise.
  bool convert_sample_formats = false;
  std::string unsupported_sample_format = "unexpected sample format";
};

struct FfmpegAudioError {
  enum class Kind { open, decode } kind = Kind::decode;
  base::IoError io;  // for Kind::open
  std::string text;  // for Kind::decode
};

struct DecodedFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // The container's claimed length in samples, trusted up to a few times what the file could
  // hold; 0 when it claims none. Only for reserving room.
  std::size_t expected_samples = 0;
};

// Receives the decoded samples block by block, interleaved, with the format known so far.
using SampleBlockSink =
    std::function<void(std::span<const std::int16_t> samples, const DecodedFormat& format)>;

// The same decoding as decode_with_ffmpeg, handed on block by block instead of held whole.
std::expected<DecodedFormat, FfmpegAudioError> decode_with_ffmpeg_blocks(const std::filesystem::path& path,
                                                                         const FfmpegAudioOptions& options,
                                                                         const SampleBlockSink& sink);

// Reads the default audio track of a file into interleaved 16-bit samples (32-bit integer samples
// keep their upper 16 bits). Packets that fail to decode as corrupt data are skipped.
std::expected<DecodedAudio, FfmpegAudioError> decode_with_ffmpeg(const std::filesystem::path& path,
                                                                 const FfmpegAudioOptions& options);

}  // namespace kelvanto::transcriber
