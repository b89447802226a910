/*
 * Reads 16-bit integer PCM from RIFF/WAVE files, either whole into one buffer or block by block
 * into a sink. Both readers go through visit_wav_data, which walks the chunks in file order until
 * it meets the samples. It then calls the reader's lambda with the descriptor at the first sample
 * byte and a length cut to what the file holds. The lambda reads on from that position, so nothing
 * may move the descriptor in between. Failures come back as error values with a short message.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/transcriber/audio.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Owns the descriptor and closes it on every return path; copying is off because two owners would
// close it twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string os_message(int err) {
  return base::IoError::from_errno(err).message();
}

// Reads exactly `size` bytes unless the file ends first; gives the count read or the errno.
std::expected<std::size_t, int> read_fully(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto got = ::read(fd, out + done, size - done);
    if (got < 0) {
      // A signal can interrupt a read before it moves any data; trying again keeps that from
      // looking like an I/O error.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Joins bytes lowest first whatever the host's order: 0x44 0xAC gives 0xAC44, which is 44100.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// Checks the size before reading any field: 16 bytes cover the basic layout, 40 the extensible
// one. An extensible tag is replaced by the one from its sub-format, so callers see just PCM or
// float.
std::expected<Format, TranscriberError> parse_format(std::span<const unsigned char> chunk) {
  if (chunk.size() < 16) return std::unexpected(TranscriberError::wav("invalid fmt chunk size"));
  Format f{le16(&chunk[0]), le16(&chunk[2]), le32(&chunk[4]), le16(&chunk[12]), le16(&chunk[14])};
  if (f.tag == kFormatExtensible) {
    if (chunk.size() < 40) return std::unexpected(TranscriberError::wav("invalid extensible fmt chunk size"));
    f.tag = le16(&chunk[24]);  // the first two bytes of the sub-format GUID
  }
  if (f.tag != kFormatPcm && f.tag != kFormatFloat)
    return std::unexpected(TranscriberError::wav(fmt::format("unsupported WAV format tag {}", f.tag)));
  if (f.channels == 0) return std::unexpected(TranscriberError::wav("no channels"));
  // A frame of 16-bit samples takes two bytes per channel, so stereo must declare 4. Any other
  // value would mean padding that the readers would take for samples.
  if (f.tag != kFormatFloat && f.bits == 16 && f.block_align != f.channels * 2)
    return std::unexpected(TranscriberError::wav("invalid block_align"));
  return f;
}

// Finds the data chunk of a 16-bit integer PCM file and hands `body` the descriptor at its start
// and its length in bytes, as far as the file really holds it.
template <class Body>
std::expected<void, TranscriberError> visit_wav_data(const std::filesystem::path& path, Body&& body) {
  const auto opened = base::open_regular_file(path);
  if (!opened) return std::unexpected(TranscriberError::wav(os_message(opened.error().code.value())));
  File file(*opened);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(TranscriberError::wav(os_message(errno)));
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  std::array<unsigned char, 12> riff{};
  auto got = read_fully(file.fd(), riff.data(), riff.size());
  if (!got) return std::unexpected(TranscriberError::wav(os_message(got.error())));
  if (*got < riff.size()) return std::unexpected(TranscriberError::wav("Failed to read enough bytes."));
  if (std::memcmp(riff.data(), "RIFF", 4) != 0)
    return std::unexpected(TranscriberError::wav("no RIFF tag found"));
  if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(TranscriberError::wav("no WAVE tag found"));

  // Tracks the absolute position of the next unread byte; the seek past unknown chunks and the
  // length left for the samples are both worked out from it.
  std::uint64_t offset = riff.size();
  std::optional<Format> format;
  while (true) {
    std::array<unsigned char, 8> header{};
    got = read_fully(file.fd(), header.data(), header.size());
    if (!got) return std::unexpected(TranscriberError::wav(os_message(got.error())));
    if (*got < header.size()) return std::unexpected(TranscriberError::wav("no data chunk found"));
    offset += header.size();
    const std::uint32_t size = le32(&header[4]);
    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      if (size > 1024) return std::unexpected(TranscriberError::wav("invalid fmt chunk size"));
      // Chunks are padded to an even length: a size of 17 reads 18 bytes. The parser gets the 17
      // declared ones, and a pad byte missing at the end of the file is tolerated.
      std::vector<unsigned char> chunk(size + (size & 1));
      got = read_fully(file.fd(), chunk.data(), chunk.size());
      if (!got) return std::unexpected(TranscriberError::wav(os_message(got.error())));
      if (*got < size) return std::unexpected(TranscriberError::wav("Failed to read enough bytes."));
      offset += chunk.size();
      auto parsed = parse_format(std::span(chunk).first(size));
      if (!parsed) return std::unexpected(parsed.error());
      format = *parsed;
      continue;
    }
    if (std::memcmp(header.data(), "data", 4) != 0) {
      // Summed in 64 bits, because an odd size of 0xFFFFFFFF plus its pad byte would wrap to 0 in
      // 32.
      const std::uint64_t skip = std::uint64_t{size} + (size & 1);
      offset += skip;
      // Seeking beyond the end of the file succeeds; the next header read then comes up short and
      // ends the loop with "no data chunk found".
      if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(TranscriberError::wav(os_message(errno)));
      continue;
    }
    // The samples can't be interpreted without a format, so the fmt chunk has to come before the
    // data chunk.
    if (!format) return std::unexpected(TranscriberError::wav("missing fmt chunk"));
    const bool is_int = format->tag == kFormatPcm;
    if (!is_int || format->bits != 16) {
      return std::unexpected(TranscriberError::wav(fmt::format(
          "unsupported WAV format: {}/{}bit (expected Int/16)", is_int ? "Int" : "Float", format->bits)));
    }
    // The header's length is only a claim: a recorder that died leaves it wrong, and a crafted file
    // can claim gigabytes. What the file really holds bounds the buffer.
    const std::uint64_t available = file_size > offset ? file_size - offset : 0;
    // With samples starting at byte 44 of a 1044-byte file, a claimed size of 4000 becomes 1000. A
    // smaller claim is kept as it is.
    return body(file.fd(), *format, std::min<std::uint64_t>(size, available));
  }
}

void to_native(std::span<std::int16_t> samples) {
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& s : samples) s = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(s)));
  }
}

}  // namespace

std::expected<DecodedAudio, TranscriberError> read_wav_file(const std::filesystem::path& path) {
  DecodedAudio audio;
  auto read = visit_wav_data(
      path, [&](int fd, const Format& format, std::uint64_t length) -> std::expected<void, TranscriberError> {
        audio.sample_rate = format.rate;
        audio.channels = format.channels;
        // An odd length rounds down to whole samples here and is turned down after the read.
        audio.samples.resize(length / 2);
        const auto got = read_fully(fd, audio.samples.data(), audio.samples.size() * 2);
        if (!got) return std::unexpected(TranscriberError::wav(os_message(got.error())));
        if (*got < audio.samples.size() * 2 || length % 2 != 0)
          return std::unexpected(TranscriberError::wav("Failed to read enough bytes."));
        to_native(audio.samples);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return audio;
}

// The sink may already have received blocks when an error comes back, so its caller must be ready
// to discard them.
std::expected<AudioShape, TranscriberError> read_wav_blocks(const std::filesystem::path& path,
                                                            const AudioBlockSink& sink) {
  AudioShape shape;
  auto read = visit_wav_data(
      path, [&](int fd, const Format& format, std::uint64_t length) -> std::expected<void, TranscriberError> {
        shape = {format.rate, format.channels};
        // A multiple of the channel count keeps frames whole across blocks: stereo gets 8192
        // samples, or 4096 frames. parse_format has ruled out zero channels, which would give an
        // empty block and a loop that makes no progress.
        std::vector<std::int16_t> block(std::size_t{4096} * format.channels);
        for (std::uint64_t left = length / 2; left > 0;) {
          const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          const auto got = read_fully(fd, block.data(), count * 2);
          if (!got) return std::unexpected(TranscriberError::wav(os_message(got.error())));
          if (*got < count * 2) return std::unexpected(TranscriberError::wav("Failed to read enough bytes."));
          to_native(std::span(block).first(count));
          sink(std::span<const std::int16_t>(block).first(count), format.rate, format.channels);
          left -= count;
        }
        // The stray last byte is reported after all whole samples have gone to the sink.
        if (length % 2 != 0) return std::unexpected(TranscriberError::wav("Failed to read enough bytes."));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return shape;
}

}  // namespace kelvanto::transcriber
