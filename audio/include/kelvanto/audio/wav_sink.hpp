#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/audio/audio_format.hpp"

namespace kelvanto::audio {

// The most data bytes a WAV file can describe: its RIFF size (data + header − 8) is 32-bit.
inline constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFull - 36;

// A 16-bit integer PCM WAV writer: a 44-byte header (68 bytes, extensible, above 2 channels)
// built in an 8192-byte output buffer, samples little-endian, sizes filled in at the end.
// Errors are plain texts; the recording writer carries them as writer errors.
class WavSink {
 public:
  // `data_limit` (bytes of samples) lower than kWavDataLimit is for tests.
  static std::expected<WavSink, std::string> create(const std::filesystem::path& path, AudioFormat format,
                                                    std::uint64_t data_limit = kWavDataLimit);
  WavSink(WavSink&& other) noexcept;
  WavSink& operator=(WavSink&&) = delete;
  // Unless finalised: writes both sizes, flushes and closes, ignoring errors.
  ~WavSink();

  // All of the run or none of it: a run that would pass the size limit is refused whole.
  std::expected<void, std::string> write(std::span<const std::int16_t> samples);
  // Fills in the sizes and closes; refuses data that is not whole audio frames (after writing).
  std::expected<void, std::string> finalize();

  // Refuses, with "wav size limit reached", `samples` more than the file can describe.
  std::expected<void, std::string> check_room(std::size_t samples) const;
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavSink(int fd, AudioFormat format, std::uint64_t data_limit);
  std::expected<void, std::string> flush_buffer();
  std::expected<void, std::string> write_sizes();
  std::expected<void, std::string> write_sizes_of_landed();
  void close_file();

  int fd_ = -1;
  std::uint16_t channels_ = 1;
  std::size_t header_size_ = 44;
  std::uint64_t data_limit_ = kWavDataLimit;
  std::vector<unsigned char> buffer_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t landed_bytes_ = 0;  // bytes that reached the file, header included
  bool finalized_ = false;
};

}  // namespace kelvanto::audio
