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
// Calling order: create, any number of writes, then `finalize` once, which closes the file; after
// it only `samples_written` and `path` are meaningful.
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
  // Hands the path back. Frames that could not land (a full disk) are cut off, not counted.
  std::expected<std::filesystem::path, CaptureError> finalize();

  // Samples in the file, every channel counted: a recording's length comes from it, so samples
  // that never reached the disk do not count. Until `finalize` lands the rest, FLAC counts
  // the whole blocks that landed and WAV what it buffered as well.
  std::uint64_t samples_written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  using Sink = std::variant<std::unique_ptr<FlacSink>, WavSink>;
  RecordingWriter(std::filesystem::path path, Sink sink);

  std::filesystem::path path_;
  Sink sink_;
};

// The 16-bit value of one float sample: clamp, × 32767, truncate toward zero; NaN gives 0.
std::int16_t sample_from_float(float value);

// True unless the name's extension is a valid-UTF-8 one other than "wav" (any case).
bool is_wav_path(const std::filesystem::path& path);

}  // namespace kelvanto::audio
