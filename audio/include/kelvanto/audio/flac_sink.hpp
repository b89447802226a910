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
// own (42 bytes, provisional until finalisation) followed by the encoder's frames, written a frame
// (one encoder) or a chunk of frames (several) at a time. The encoder's own metadata is discarded.
//
// Frames that could not reach the file stay queued, with their frame numbers, and are retried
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
  struct FrameMark {
    std::size_t end = 0;  // offset in the piece's bytes just past the frame
    std::uint32_t block_size = 0;
  };
  // Whole frames back to back (one frame from the single encoder, a chunk's from the chunk
  // encoders) and the samples they hold, as the MD5 sees them. Bytes before `written` are in the
  // file; the first `landed` frames are counted in STREAMINFO and the digest.
  struct Piece {
    std::vector<unsigned char> bytes;
    std::vector<FrameMark> frames;
    std::vector<std::int16_t> samples;
    std::size_t written = 0;
    std::size_t landed = 0;
    std::size_t hashed = 0;  // samples in the digest
  };
  FlacSink(int fd, AudioFormat format, std::uint16_t channels);

  std::expected<void, CaptureError> flush_full_blocks();
  std::expected<void, CaptureError> encode_from(std::size_t offset, std::size_t samples);
  std::expected<void, CaptureError> submit_chunk();
  std::expected<bool, CaptureError> take_chunk(bool wait);
  std::expected<void, CaptureError> land_frames();
  void count_landed(Piece& piece);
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
  // The single encoder's input; with several, the chunks not submitted yet (all full but the last).
  std::vector<std::int32_t> pending_;
  std::deque<std::vector<std::int16_t>> filling_;
  // Samples handed to the single encoder whose frames it has not made yet; those before
  // `unlanded_start_` belong to frames it made.
  std::vector<std::int16_t> unlanded_;
  std::size_t unlanded_start_ = 0;
  std::deque<Piece> pieces_;
  // Buffers of landed chunks, for the next ones.
  std::vector<std::vector<std::int16_t>> spare_samples_;
  std::vector<std::vector<unsigned char>> spare_bytes_;
  // The file's length up to the end of the last frame that landed whole.
  std::uint64_t landed_bytes_ = kFlacHeaderSize;
  bool accepting_frames_ = true;

  friend struct Encoder;
};

}  // namespace kelvanto::audio
