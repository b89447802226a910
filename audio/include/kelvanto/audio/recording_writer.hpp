#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>

#include "kelvanto/audio/audio_format.hpp"
#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/flac_sink.hpp"
#include "kelvanto/audio/wav_sink.hpp"

namespace kelvanto::audio {

// The FLAC or WAV output of one recording or one audio import; the file name alone picks the
// format ("*.flac" in any case is FLAC, everything else WAV). One owner at a time, no locks.
// Calling order: create, any number of writes, then `finalize` once, which closes the file.
class RecordingWriter {
 public:
  // `flac_encoders`: see FlacSink::create.
  static std::expected<RecordingWriter, CaptureError> create(std::filesystem::path path, AudioFormat format,
                                                             unsigned flac_encoders = 1);
  // A WAV writer that refuses data beyond `data_limit` bytes; tests use a small limit.
  static std::expected<RecordingWriter, CaptureError> create_wav(std::filesystem::path path,
                                                                 AudioFormat format,
                                                                 std::uint64_t data_limit);

  RecordingWriter(RecordingWriter&&) noexcept;
  RecordingWriter& operator=(RecordingWriter&&) = delete;
  ~RecordingWriter();

  // Two channels per frame; each value clamped to [-1, 1], scaled by 32767 and truncated.
  std::expected<void, CaptureError> write_frames(std::span<const StereoFrame> frames);
  // Whole audio frames of the writer's channel count.
  std::expected<void, CaptureError> write_i16(std::span<const std::int16_t> samples);
  // Consumes the writer; hands the path back.
  std::expected<std::filesystem::path, CaptureError> finalize() &&;

  // Samples taken in, every channel counted.
  std::uint64_t samples_written() const { return samples_written_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  using Sink = std::variant<std::unique_ptr<FlacSink>, WavSink>;
  RecordingWriter(std::filesystem::path path, Sink sink);

  std::filesystem::path path_;
  Sink sink_;
  std::uint64_t samples_written_ = 0;
};

// The 16-bit value of one float sample: clamp, × 32767, truncate toward zero; NaN gives 0.
std::int16_t sample_from_float(float value);

// True unless the name's extension is a valid-UTF-8 one other than "wav" (any case).
bool is_wav_path(const std::filesystem::path& path);

}  // namespace kelvanto::audio
