/*
 * Streams 16-bit samples into a WAV file through one byte buffer and fills in the header's sizes
 * at the end. create opens the file and the constructor queues a header with zero sizes; write
 * appends little-endian samples and flushes when the buffer is full; finalize, or else the
 * destructor, flushes the rest and patches the sizes. data_bytes_ counts the sample bytes accepted
 * and landed_bytes_ what the file took, header included, and comparing the two shows whether
 * anything was lost.
 */
#include "kelvanto/audio/wav_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::audio {
namespace {

constexpr std::size_t kBufferBytes = 8192;

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void put_tag(std::vector<unsigned char>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

void build_header(std::vector<unsigned char>& out, AudioFormat format, std::uint16_t channels) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * 2);
  const bool extensible = channels > 2;
  put_tag(out, "RIFF");
  put_u32(out, 0);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  // The whole header comes to 44 bytes with the short fmt chunk and 68 with the extensible one,
  // used above two channels.
  put_u32(out, extensible ? 40 : 16);
  put_u16(out, extensible ? 0xFFFE : 1);
  put_u16(out, channels);
  put_u32(out, format.sample_rate);
  put_u32(out, format.sample_rate * align);
  put_u16(out, align);
  put_u16(out, 16);
  if (extensible) {
    put_u16(out, 22);  // extension size
    put_u16(out, 16);  // valid bits
    // One speaker bit per channel: 6 channels give 0x3F. Shifting a 32-bit value by 32 or more is
    // undefined, so such counts take the full mask.
    put_u32(out, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
    // KSDATAFORMAT_SUBTYPE_PCM
    static constexpr unsigned char kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), kPcm, kPcm + 16);
  }
  put_tag(out, "data");
  put_u32(out, 0);
}

std::string errno_text(int err) {
  return base::IoError::from_errno(err).message();
}

// Adds what reached the file to `landed`, also when the rest could not.
std::expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t size,
                                           std::uint64_t& landed) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
    landed += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_u32_at(int fd, std::uint32_t value, off_t offset) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  std::size_t done = 0;
  while (done < 4) {
    const ssize_t n = ::pwrite(fd, bytes + done, 4 - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(n < 0 ? errno_text(errno) : std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<WavSink, std::string> WavSink::create(const std::filesystem::path& path, AudioFormat format,
                                                    std::uint64_t data_limit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return WavSink(fd, format, data_limit);
}

// Zero channels count as one, which keeps the frame size used as a divisor above zero. The header
// is only queued here and reaches the file with the first flush.
WavSink::WavSink(int fd, AudioFormat format, std::uint64_t data_limit)
    : fd_(fd), channels_(format.channels == 0 ? 1 : format.channels), data_limit_(data_limit) {
  buffer_.reserve(kBufferBytes);
  build_header(buffer_, format, channels_);
  header_size_ = buffer_.size();
  // The RIFF size is the data plus 60 bytes for a 68-byte header, and it must fit in 32 bits.
  if (header_size_ > 44) data_limit_ = std::min<std::uint64_t>(data_limit_, 0xFFFFFFFFull - 60);
}

// The moved-from sink gets descriptor -1, so its destructor leaves the file alone.
WavSink::WavSink(WavSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      channels_(other.channels_),
      header_size_(other.header_size_),
      data_limit_(other.data_limit_),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_),
      landed_bytes_(other.landed_bytes_),
      finalized_(other.finalized_) {}

WavSink::~WavSink() {
  if (fd_ < 0) return;
  // Errors have nowhere to go from a destructor; a caller that needs them must call finalize.
  if (!finalized_) (void)write_sizes();
  (void)flush_buffer();
  close_file();
}

std::expected<void, std::string> WavSink::check_room(std::size_t samples) const {
  if (data_bytes_ + samples * 2 > data_limit_) return std::unexpected(std::string("wav size limit reached"));
  return {};
}

std::expected<void, std::string> WavSink::write(std::span<const std::int16_t> samples) {
  // Room is checked for the whole span, so a call refused here adds none of its samples.
  if (auto room = check_room(samples.size()); !room) return room;
  for (const std::int16_t sample : samples) {
    if (buffer_.size() + 2 > kBufferBytes) {
      if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    const auto bits = static_cast<std::uint16_t>(sample);
    buffer_.push_back(static_cast<unsigned char>(bits & 0xFF));
    buffer_.push_back(static_cast<unsigned char>(bits >> 8));
    data_bytes_ += 2;
  }
  return {};
}

std::expected<void, std::string> WavSink::flush_buffer() {
  if (buffer_.empty()) return {};
  auto written = write_all(fd_, buffer_.data(), buffer_.size(), landed_bytes_);
  // The buffer is emptied even after a failure, so lost bytes are not retried and show up as a
  // difference between landed_bytes_ and data_bytes_.
  buffer_.clear();
  return written;
}

std::expected<void, std::string> WavSink::write_sizes() {
  auto flushed = flush_buffer();
  if (landed_bytes_ != header_size_ + data_bytes_) {
    // Not everything reached the file (a full disk): the sizes describe the whole frames that did,
    // and a torn one is cut off.
    const std::uint64_t frame = static_cast<std::uint64_t>(channels_) * 2;
    // With a 44-byte header, stereo and 51 bytes landed, 7 data bytes round down to 4 and the file
    // is cut to 48. The min stops the subtraction from wrapping when the header itself was cut
    // short.
    data_bytes_ = (landed_bytes_ - std::min<std::uint64_t>(landed_bytes_, header_size_)) / frame * frame;
    if (::ftruncate(fd_, static_cast<off_t>(header_size_ + data_bytes_)) != 0 && flushed)
      flushed = std::unexpected(errno_text(errno));
  }
  auto sizes = write_sizes_of_landed();
  if (!flushed) return flushed;
  return sizes;
}

std::expected<void, std::string> WavSink::write_sizes_of_landed() {
  // The RIFF size leaves out its own tag and size field, hence the 8; the data size sits in the
  // header's last four bytes.
  const std::uint32_t riff = static_cast<std::uint32_t>(data_bytes_ + header_size_ - 8);
  if (auto w = write_u32_at(fd_, riff, 4); !w) return w;
  return write_u32_at(fd_, static_cast<std::uint32_t>(data_bytes_), static_cast<off_t>(header_size_ - 4));
}

std::expected<void, std::string> WavSink::finalize() {
  finalized_ = true;
  auto sizes = write_sizes();
  // Three stereo samples make 6 bytes, which is not a multiple of 4. The sizes are already written
  // by then, but the caller still gets the error.
  if (sizes && data_bytes_ % (static_cast<std::uint64_t>(channels_) * 2) != 0) {
    sizes = std::unexpected(std::string("number of samples is not a multiple of the channel count"));
  }
  auto flushed = flush_buffer();
  close_file();
  if (!sizes) return sizes;
  return flushed;
}

void WavSink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelvanto::audio
