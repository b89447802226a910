#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "kelvanto/audio/audio_format.hpp"
#include "kelvanto/audio/capture_error.hpp"

namespace kelvanto::audio {

inline constexpr std::uint32_t kFlacBlockSize = 4096;
inline constexpr std::size_t kFlacHeaderSize = 42;

// The FLAC encoding state of one output file. The file is "fLaC" and one STREAMINFO block of our
// own (42 bytes, provisional until finalisation) followed by the encoder's frames, each written
// with one write. The encoder's own metadata is discarded.
//
// A frame that could not reach the file stays queued, with its frame number, and is retried
// before anything else is written, so the file never has a gap. STREAMINFO (totals, frame sizes,
// MD5) describes exactly the frames that landed.
class FlacSink {
 public:
  // With `encoders` above 1, whole blocks are encoded in chunks on that many encoders at once (for
  // a file not made at the pace of a clock); the file is byte for byte the one encoder's.
  static std::expected<std::unique_ptr<FlacSink>, CaptureError> create(const std::filesystem::path& path,
                                                                       AudioFormat format,
                                                                       unsigned encoders = 1);
  // Closes the file as it stands: provisional header, every frame written so far.
  ~FlacSink();
  FlacSink(const FlacSink&) = delete;
  FlacSink& operator=(const FlacSink&) = delete;

  // Takes the interleaved samples, then encodes and writes every full block.
  std::expected<void, CaptureError> write(std::span<const std::int16_t> samples);
  // Encodes what is pending as the last frame, writes every queued frame, then cuts off whatever
  // did not land whole and rewrites the header for the frames that did. Closes the file in every
  // case; an error says that frames were lost.
  std::expected<void, CaptureError> finalize();

  std::uint16_t channels() const { return channels_; }
  // Samples of the frames that landed whole, every channel counted.
  std::uint64_t samples_landed() const { return info_.total_samples * channels_; }

  // What STREAMINFO holds, for the header and for tests.
  struct StreamInfo {
    std::uint16_t min_block = kFlacBlockSize;
    std::uint16_t max_block = kFlacBlockSize;
    std::uint32_t min_frame = 0xFFFFFFFF;
    std::uint32_t max_frame = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t bits_per_sample = 16;
    std::uint64_t total_samples = 0;
    std::array<unsigned char, 16> md5{};
  };
  static std::array<unsigned char, kFlacHeaderSize> stream_header(const StreamInfo& info);

 private:
  struct Encoder;
  class Chunks;
  struct Frame {
    std::vector<unsigned char> bytes;
    std::uint32_t block_size = 0;
    std::size_t written = 0;
  };
  FlacSink(int fd, AudioFormat format, std::uint16_t channels);

  std::expected<void, CaptureError> flush_full_blocks();
  std::expected<void, CaptureError> encode_from(std::size_t offset, std::size_t samples);
  std::expected<void, CaptureError> submit_chunk(std::size_t offset, std::size_t samples);
  std::expected<bool, CaptureError> take_chunk(bool wait);
  std::expected<void, CaptureError> land_frames();
  std::expected<void, CaptureError> seal_landed_frames();
  void on_frame(const unsigned char* bytes, std::size_t size, std::uint32_t block_size);
  void close_file();

  static constexpr std::size_t kChunkBlocks = 32;

  int fd_ = -1;
  std::uint16_t channels_ = 1;
  unsigned encoders_ = 1;
  // The stream's number of the next frame the chunk encoders make.
  std::uint64_t next_frame_ = 0;
  StreamInfo info_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Chunks> chunks_;  // with several encoders
  std::vector<std::int32_t> pending_;
  // Samples handed to the encoder whose frames have not landed yet, as the MD5 sees them (16-bit
  // little-endian bytes); those before `unlanded_start_` have landed.
  std::vector<unsigned char> unlanded_;
  std::size_t unlanded_start_ = 0;
  std::deque<Frame> frames_;
  // The file's length up to the end of the last frame that landed whole.
  std::uint64_t landed_bytes_ = kFlacHeaderSize;
  bool accepting_frames_ = true;

  friend struct Encoder;
};

}  // namespace kelvanto::audio
