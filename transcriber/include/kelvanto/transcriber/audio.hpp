#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "kelvanto/transcriber/error.hpp"

namespace kelvanto::transcriber {

inline constexpr std::uint32_t kModelRate = 16000;
// The highest source rate the resampler takes (the highest rate audio interfaces record at).
inline constexpr std::uint32_t kMaxSourceRate = 768000;

// Interleaved signed 16-bit samples, frame after frame.
struct DecodedAudio {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct MonoAudio {
  std::vector<float> samples;  // at kModelRate
  std::uint64_t duration_ms = 0;
  std::uint32_t source_rate = 0;
  std::uint16_t source_channels = 0;
};

// By the extension (any letter case): ".flac" through the FLAC decoder, ".mp3" and ".m4a" (AAC)
// through their decoders with the samples converted to 16-bit, everything else as WAV.
std::expected<DecodedAudio, TranscriberError> decode_audio_file(const std::filesystem::path& path);

// Receives a file's samples block by block, interleaved, with its rate and channel count.
using AudioBlockSink = std::function<void(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                          std::uint16_t channels)>;

struct AudioShape {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// decode_audio_file's samples handed on block by block instead of held whole.
std::expected<AudioShape, TranscriberError> decode_audio_blocks(const std::filesystem::path& path,
                                                                const AudioBlockSink& sink);

// Decoded, averaged over the channels, converted to float and resampled to 16 kHz.
std::expected<MonoAudio, TranscriberError> load_audio_mono_16k(const std::filesystem::path& path);

// Band-limited conversion of one channel to 16 kHz in one-second input chunks; a source rate of 0
// or over kMaxSourceRate is an error.
std::expected<std::vector<float>, TranscriberError> resample_to_model_rate(std::span<const float> samples,
                                                                           std::uint32_t source_rate);

// The RIFF/WAVE reader behind decode_audio_file: 16-bit integer PCM only.
std::expected<DecodedAudio, TranscriberError> read_wav_file(const std::filesystem::path& path);
// read_wav_file's samples in blocks of a few thousand frames, with the same checks.
std::expected<AudioShape, TranscriberError> read_wav_blocks(const std::filesystem::path& path,
                                                            const AudioBlockSink& sink);

}  // namespace kelvanto::transcriber
