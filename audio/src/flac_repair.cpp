/*
 * Repairs a recording whose FLAC header does not match its contents, by decoding it and writing a
 * header computed from the frames that decode. `repair_flac_header` scans the file, and the
 * libFLAC callbacks collect format, sample count and MD5 in a shared `Scan`. If the header itself
 * is refused, the scan is tried again behind an assumed one. Once frames are found, the file is
 * cut after the last good one and its header is overwritten in place, which works because the scan
 * accepts only headers of exactly `kFlacHeaderSize` bytes.
 */
#include "kelvanto/audio/flac_repair.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "kelvanto/base/file_read.hpp"

namespace kelvanto::audio {
namespace {

// State handed to the decoder callbacks as their `data` pointer; it must outlive the decoder.
struct Scan {
  FlacFrameScan result;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  // A frame failed (its error is reported before it would be written): it and everything after
  // it are not kept.
  bool broken = false;
  bool streaminfo = false;

  Scan() { EVP_DigestInit_ex(md5, EVP_md5(), nullptr); }
  ~Scan() { EVP_MD_CTX_free(md5); }
};

// Takes a decoded frame into the digest and the counts. A frame that does not match the header
// marks the scan broken and aborts before anything of it is added.
FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto& scan = *static_cast<Scan*>(data);
  const auto& info = scan.result.info;
  if (scan.broken || frame->header.channels != info.channels || frame->header.bits_per_sample != 16) {
    scan.broken = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Room for one 16-bit sample in each of up to eight channels; `scan_flac_frames` rejects other
  // layouts before it decodes a frame.
  unsigned char bytes[2 * 8];
  for (std::uint32_t i = 0; i < frame->header.blocksize; ++i) {
    for (std::uint32_t c = 0; c < frame->header.channels; ++c) {
      // FLAC's MD5 covers the interleaved samples as signed little-endian values, so -2 goes in as
      // the bytes FE FF on any machine.
      const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(buffer[c][i]));
      bytes[2 * c] = static_cast<unsigned char>(sample & 0xFF);
      bytes[2 * c + 1] = static_cast<unsigned char>(sample >> 8);
    }
    EVP_DigestUpdate(scan.md5, bytes, 2 * frame->header.channels);
  }
  // Counts samples per channel, as the header does: a stereo block of 4096 adds 4096, not 8192.
  scan.result.info.total_samples += frame->header.blocksize;
  ++scan.result.frames;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Takes over the format fields only. The sample count, frame sizes and MD5 are worked out again
// from the frames, since the stored ones may be out of date.
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto& scan = *static_cast<Scan*>(data);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& stream = metadata->data.stream_info;
  auto& info = scan.result.info;
  scan.streaminfo = true;
  info.min_block = static_cast<std::uint16_t>(stream.min_blocksize);
  info.max_block = static_cast<std::uint16_t>(stream.max_blocksize);
  info.sample_rate = stream.sample_rate;
  info.channels = static_cast<std::uint8_t>(stream.channels);
  info.bits_per_sample = static_cast<std::uint8_t>(stream.bits_per_sample);
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<Scan*>(data)->broken = true;
}

// Writes at explicit offsets, carrying on after a partial write and retrying when a signal
// interrupts; the file position does not move.
std::expected<void, CaptureError> write_header_at_start(int fd, const FlacSink::StreamInfo& info) {
  const auto header = FlacSink::stream_header(info);
  std::size_t done = 0;
  while (done < header.size()) {
    const auto wrote = ::pwrite(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CaptureError::io_errno(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace

// Takes ownership of `file`: it is closed here if no decoder can be made, and by the decoder once
// that is initialised.
std::expected<FlacFrameScan, CaptureError> scan_flac_frames(std::FILE* file) {
  // Declared before the decoder so that it is destroyed after it.
  Scan scan;
  std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(FLAC__stream_decoder_new(),
                                                                               FLAC__stream_decoder_delete);
  if (!decoder) {
    std::fclose(file);
    return std::unexpected(CaptureError::writer("flac decoder: out of memory"));
  }
  FLAC__stream_decoder_set_md5_checking(decoder.get(), false);
  if (FLAC__stream_decoder_init_FILE(decoder.get(), file, on_frame, on_metadata, on_error, &scan) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return std::unexpected(CaptureError::writer("flac decoder: cannot read the file"));
  }
  FLAC__uint64 position = 0;
  // The position must equal `kFlacHeaderSize`, meaning that the first frame directly follows a
  // header of the size that will be written back. A file with further metadata blocks is refused.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || !scan.streaminfo || scan.broken ||
      !FLAC__stream_decoder_get_decode_position(decoder.get(), &position) || position != kFlacHeaderSize ||
      scan.result.info.channels == 0 || scan.result.info.channels > 8 ||
      scan.result.info.bits_per_sample != 16) {
    return std::unexpected(CaptureError::writer("not a recording file: unexpected FLAC header"));
  }
  scan.result.frames_end = kFlacHeaderSize;
  std::uint32_t min_frame = 0xFFFFFF;
  std::uint32_t max_frame = 0;
  for (;;) {
    const auto frames_before = scan.result.frames;
    const bool stepped = FLAC__stream_decoder_process_single(decoder.get());
    // A step that brings no new frame means the end of the data or damage. `frames_end` then still
    // marks the end of the last good frame.
    if (!stepped || scan.broken || scan.result.frames == frames_before) break;
    if (!FLAC__stream_decoder_get_decode_position(decoder.get(), &position)) break;
    // A frame's size is the distance between two positions: from 5000 to 7200 gives 2200 bytes.
    const auto size = static_cast<std::uint32_t>(position - scan.result.frames_end);
    min_frame = std::min(min_frame, size);
    max_frame = std::max(max_frame, size);
    scan.result.frames_end = position;
    if (FLAC__stream_decoder_get_state(decoder.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
  }
  scan.result.info.min_frame = scan.result.frames ? min_frame : 0xFFFFFF;
  scan.result.info.max_frame = max_frame;
  unsigned int length = 0;
  EVP_DigestFinal_ex(scan.md5, scan.result.info.md5.data(), &length);
  return scan.result;
}

namespace {

std::expected<FlacFrameScan, CaptureError> scan_file(const std::filesystem::path& path) {
  const auto opened = base::open_regular_file(path);
  if (!opened) return std::unexpected(CaptureError::io_errno(opened.error().code.value()));
  std::FILE* file = ::fdopen(*opened, "rb");
  if (!file) {
    // Saved first, because `close` may change `errno`.
    const int err = errno;
    ::close(*opened);
    return std::unexpected(CaptureError::io_errno(err));
  }
  return scan_flac_frames(file);
}

// A header that did not survive (a crash before the file system kept it): the recording's own
// provisional header goes in its place, and back out when no frame decodes behind it either.
std::expected<FlacFrameScan, CaptureError> scan_behind_assumed_header(const std::filesystem::path& path,
                                                                      CaptureError refused) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::move(refused));
  std::array<unsigned char, kFlacHeaderSize> original{};
  // A file shorter than a header is refused before anything is written to it.
  if (::pread(fd, original.data(), original.size(), 0) != static_cast<ssize_t>(original.size())) {
    ::close(fd);
    return std::unexpected(std::move(refused));
  }
  FlacSink::StreamInfo assumed;
  assumed.sample_rate = kRecordingFormat.sample_rate;
  assumed.channels = static_cast<std::uint8_t>(kRecordingFormat.channels);
  std::expected<FlacFrameScan, CaptureError> scan = std::unexpected(refused);
  // `scan_file` opens the path anew and sees the header just written through `fd`.
  if (write_header_at_start(fd, assumed)) scan = scan_file(path);
  // Nothing decodes behind the assumed header either, so the original bytes go back and the caller
  // gets the first refusal.
  if (!scan || scan->frames == 0) {
    std::size_t done = 0;
    while (done < original.size()) {
      const auto wrote =
          ::pwrite(fd, original.data() + done, original.size() - done, static_cast<off_t>(done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    scan = std::unexpected(std::move(refused));
  }
  ::close(fd);
  return scan;
}

}  // namespace

// Only a `Writer` error leads to the assumed header; an I/O error is returned as it is. A scan
// without frames is returned too, with the file left as it was, so callers must check `frames`.
std::expected<FlacFrameScan, CaptureError> repair_flac_header(const std::filesystem::path& path) {
  auto scan = scan_file(path);
  if (!scan && scan.error().kind() == CaptureError::Kind::Writer)
    scan = scan_behind_assumed_header(path, scan.error());
  if (!scan || scan->frames == 0) return scan;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(CaptureError::io_errno(errno));
  std::expected<void, CaptureError> done;
  // The tail is cut before the header is written, so the new totals describe exactly the frames
  // that remain. A failed step skips those after it.
  if (::ftruncate(fd, static_cast<off_t>(scan->frames_end)) != 0)
    done = std::unexpected(CaptureError::io_errno(errno));
  if (done) done = write_header_at_start(fd, scan->info);
  // Success is reported only after the cut and the new header have been flushed with `fsync`.
  if (done && ::fsync(fd) != 0) done = std::unexpected(CaptureError::io_errno(errno));
  ::close(fd);
  if (!done) return std::unexpected(done.error());
  return scan;
}

}  // namespace kelvanto::audio
