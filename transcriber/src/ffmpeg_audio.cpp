/*
 * Decodes the audio track of a container file through FFmpeg and hands it on as interleaved 16-bit
 * samples. FFmpeg reads through callbacks on a descriptor opened here, and both container and
 * codec must be on the caller's lists. Packets go to the decoder, a drain loop collects the
 * finished frames, and FrameSink brings them to 16 bits and passes them to the caller's sink. The
 * sink and the decode loop share one DecodedFormat, which the first frame completes if the track
 * left its rate or channel count at zero.
 */
#include "kelvanto/transcriber/ffmpeg_audio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>

#include "kelvanto/base/file_read.hpp"
}

namespace kelvanto::transcriber {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// The io member stays empty, since only a failure to open the file carries a system error.
FfmpegAudioError decode_error(std::string text) {
  return {FfmpegAudioError::Kind::decode, {}, std::move(text)};
}

// Our own reads from a descriptor we opened: no URL or protocol handling ever sees the path.
struct FdSource {
  // A value of -1 means nothing was opened, so an early return leaves the destructor nothing to
  // close.
  int fd = -1;
  ~FdSource() {
    if (fd >= 0) ::close(fd);
  }
};

// FFmpeg expects AVERROR_EOF at the end of the data rather than a count of 0. A read interrupted
// by a signal is retried, as it says nothing about the file; a short read is passed on as it is.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* source = static_cast<FdSource*>(opaque);
  while (true) {
    const auto got = ::read(source->fd, buf, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<FdSource*>(opaque);
  // This asks for the file's size, not for a move, so the position is saved, the end is measured
  // and the position is put back. Otherwise the next read would start at the end.
  if (whence == AVSEEK_SIZE) {
    const auto here = ::lseek(source->fd, 0, SEEK_CUR);
    const auto end = ::lseek(source->fd, 0, SEEK_END);
    ::lseek(source->fd, here, SEEK_SET);
    return end < 0 ? AVERROR(errno) : end;
  }
  // AVSEEK_FORCE is FFmpeg's own flag, which lseek does not know, so it is masked out.
  const auto at = ::lseek(source->fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// The buffer is freed through io->buffer because FFmpeg may have replaced the one it was given,
// and avio_context_free does not release it.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// These FFmpeg calls take the address of a pointer and null it; here that is only the deleter's
// own parameter.
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Compares whole names, so a container whose FFmpeg name itself contains commas needs that full
// string as a single entry.
bool listed(const std::vector<std::string>& names, const char* name) {
  return name && std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

// The container's claimed length, so the samples grow in one allocation instead of by doubling
// (each doubling copies and touches everything again). A claim is only trusted up to a few times
// what the file could hold, so a forged header cannot size the allocation.
std::size_t expected_samples(const AVStream& stream, int fd) {
  const AVCodecParameters& parameters = *stream.codecpar;
  // Zero stands for no estimate; decoding still works, the caller just has nothing to reserve by.
  if (stream.duration <= 0 || parameters.sample_rate <= 0 || parameters.ch_layout.nb_channels <= 0) return 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return 0;
  const double seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  // A duration of 441000 in units of 1/44100 s is 10 s, which at 44100 Hz stereo claims 882000
  // samples. A file of 160000 bytes caps that at 640000, and the caller's vector simply grows if
  // more arrive.
  const double claimed = seconds * parameters.sample_rate * parameters.ch_layout.nb_channels;
  constexpr double kMostSamplesPerFileByte = 4.0;
  const double most = static_cast<double>(info.st_size) * kMostSamplesPerFileByte;
  // Written as a negation so that NaN, which a 0/0 time base would produce, also ends in 0;
  // converting it to an integer would be undefined.
  if (!(claimed > 0)) return 0;
  return static_cast<std::size_t>(std::min(claimed, most));
}

// Hands each decoded frame on as interleaved 16-bit samples; the rate and channel count are the
// track's, else the first frame's.
class FrameSink {
 public:
  // Keeps references only, so the format, options and sink must outlive this object. The format is
  // the caller's own, and append writes into it.
  FrameSink(DecodedFormat& format, const FfmpegAudioOptions& options, const SampleBlockSink& sink)
      : format_(format), options_(options), sink_(sink) {}

  std::expected<void, FfmpegAudioError> append(const AVFrame& frame) {
    // Missing facts are filled in before the first emit, so the sink sees them along with its
    // first block.
    if (format_.sample_rate == 0)
      format_.sample_rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
    const int channels = frame.ch_layout.nb_channels;
    if (format_.channels == 0) format_.channels = static_cast<std::uint16_t>(std::max(channels, 0));
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int n = frame.nb_samples;
    const std::size_t count =
        static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(std::max(channels, 0));
    switch (format) {
      case AV_SAMPLE_FMT_S16:
        // Already in the wanted layout, so the sink gets the frame's own memory. That, like
        // scratch_ in the other cases, holds only until the next frame: a sink must use or copy
        // the samples during the call.
        emit(std::span(reinterpret_cast<const std::int16_t*>(frame.data[0]), count));
        return {};
      case AV_SAMPLE_FMT_S16P:
        // Planar frames keep one array per channel; walking samples outside and channels inside
        // yields L0 R0 L1 R1 for stereo.
        scratch_.clear();
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            scratch_.push_back(reinterpret_cast<const std::int16_t*>(frame.extended_data[c])[i]);
        emit(scratch_);
        return {};
      case AV_SAMPLE_FMT_S32: {
        const auto* p = reinterpret_cast<const std::int32_t*>(frame.data[0]);
        scratch_.clear();
        // Keeps the upper half without rounding: 0x12345678 becomes 0x1234.
        for (std::size_t i = 0; i < count; ++i) scratch_.push_back(static_cast<std::int16_t>(p[i] >> 16));
        emit(scratch_);
        return {};
      }
      case AV_SAMPLE_FMT_S32P:
        scratch_.clear();
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            scratch_.push_back(static_cast<std::int16_t>(
                reinterpret_cast<const std::int32_t*>(frame.extended_data[c])[i] >> 16));
        emit(scratch_);
        return {};
      default:
        // Formats outside the four integer layouts above, floats among them, are either refused
        // with the caller's text or sent through the converter.
        if (!options_.convert_sample_formats)
          return std::unexpected(decode_error(options_.unsupported_sample_format));
        return convert(frame, channels);
    }
  }

 private:
  void emit(std::span<const std::int16_t> samples) {
    // Empty blocks are withheld, so a track without samples never reaches the sink, and its shape
    // is known only from the returned format.
    if (!samples.empty()) sink_(samples, format_);
  }

  std::expected<void, FfmpegAudioError> convert(const AVFrame& frame, int channels) {
    // Made once from the first frame that needs it and reused afterwards. Rate and layout are the
    // same on both sides, so only the sample format changes and the output needs no more room than
    // the input.
    if (!swr_) {
      SwrContext* raw = nullptr;
      AVChannelLayout layout = frame.ch_layout;  // the library takes it by non-const pointer
      const int made =
          swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_S16, frame.sample_rate, &layout,
                              static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
      swr_.reset(raw);
      if (made < 0) return std::unexpected(decode_error(av_text(made)));
      if (const int opened = swr_init(swr_.get()); opened < 0)
        return std::unexpected(decode_error(av_text(opened)));
    }
    scratch_.assign(static_cast<std::size_t>(frame.nb_samples) * channels, 0);
    auto* target = reinterpret_cast<std::uint8_t*>(scratch_.data());
    const int done = swr_convert(swr_.get(), &target, frame.nb_samples,
                                 const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (done < 0) return std::unexpected(decode_error(av_text(done)));
    // The converter counts samples per channel, so 1024 from a stereo frame means 2048 values.
    emit(std::span(scratch_).first(static_cast<std::size_t>(done) * channels));
    return {};
  }

  DecodedFormat& format_;
  const FfmpegAudioOptions& options_;
  const SampleBlockSink& sink_;
  std::vector<std::int16_t> scratch_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
};

}  // namespace

std::expected<DecodedFormat, FfmpegAudioError> decode_with_ffmpeg_blocks(const std::filesystem::path& path,
                                                                         const FfmpegAudioOptions& options,
                                                                         const SampleBlockSink& sink) {
  // Failures come back as values; the library's own messages on standard error are noise.
  static std::once_flag quiet;
  // The log level belongs to the whole process, so setting it once covers later calls and other
  // threads.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // Declared before the contexts that read through it, so it is destroyed after them and the
  // descriptor stays open while they close.
  FdSource source;
  const auto source_file = base::open_regular_file(path);
  if (!source_file)
    return std::unexpected(FfmpegAudioError{FfmpegAudioError::Kind::open, source_file.error(), {}});
  source.fd = *source_file;

  // Comes from av_malloc because FFmpeg may free or replace it. Once the context exists the buffer
  // belongs to that context; if creating it fails, the buffer must be freed by hand.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_packet, nullptr, seek));
  if (!io) {
    av_free(buffer);
    return std::unexpected(decode_error("out of memory"));
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return std::unexpected(decode_error("out of memory"));
  raw_format->pb = io.get();
  // With this flag, closing the format leaves pb alone, and io's own deleter frees it afterwards.
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* format_options = nullptr;
  // The lists are given before opening because opening and probing already run demuxers and
  // decoders. FFmpeg copies the strings, so the temporaries may go.
  av_dict_set(&format_options, "format_whitelist", joined(options.formats).c_str(), 0);
  av_dict_set(&format_options, "codec_whitelist", joined(options.codecs).c_str(), 0);
  // On failure FFmpeg frees raw_format itself, so the owning pointer is created only after
  // success; owning it earlier would free it twice.
  const int opened = avformat_open_input(&raw_format, nullptr, nullptr, &format_options);
  av_dict_free(&format_options);
  if (opened < 0) return std::unexpected(decode_error(av_text(opened)));
  std::unique_ptr<AVFormatContext, FormatFree> format(raw_format);
  if (!listed(options.formats, format->iformat->name))
    return std::unexpected(decode_error(fmt::format("unsupported container {}", format->iformat->name)));
  if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0)
    return std::unexpected(decode_error(av_text(found)));

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(decode_error("no default track"));
  const AVCodecParameters* parameters = format->streams[track]->codecpar;
  const char* codec_name = avcodec_get_name(parameters->codec_id);
  // This name is the codec's, such as "mp3", while the whitelist above is matched against decoder
  // names, such as "mp3float", so a list may need both.
  if (!listed(options.codecs, codec_name))
    return std::unexpected(decode_error(fmt::format("unsupported codec {}", codec_name)));
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (!codec) return std::unexpected(decode_error(fmt::format("no decoder for {}", codec_name)));
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(decode_error("out of memory"));
  if (const int copied = avcodec_parameters_to_context(decoder.get(), parameters); copied < 0)
    return std::unexpected(decode_error(av_text(copied)));
  if (const int ready = avcodec_open2(decoder.get(), codec, nullptr); ready < 0)
    return std::unexpected(decode_error(av_text(ready)));

  DecodedFormat out;
  out.sample_rate = static_cast<std::uint32_t>(std::max(parameters->sample_rate, 0));
  out.channels = static_cast<std::uint16_t>(std::max(parameters->ch_layout.nb_channels, 0));
  // Set before any frame is decoded, so the sink can already reserve by it at its first block.
  out.expected_samples = expected_samples(*format->streams[track], source.fd);
  FrameSink frames(out, options, sink);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(decode_error("out of memory"));

  // Takes frames until the decoder wants more input or is finished, since one packet may yield
  // none or several. Invalid data costs only the frame concerned.
  auto drain = [&]() -> std::expected<void, FfmpegAudioError> {
    while (true) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
      if (received == AVERROR_INVALIDDATA) continue;
      if (received < 0) return std::unexpected(decode_error(av_text(received)));
      auto appended = frames.append(*frame);
      // Released only after append, because the sink may have been reading the frame's own memory.
      av_frame_unref(frame.get());
      if (!appended) return appended;
    }
  };

  while (true) {
    const int read = av_read_frame(format.get(), packet.get());
    // An I/O error from the demuxer ends the track like the end of the file, and the samples
    // handed on so far count as the result.
    if (read == AVERROR_EOF || read == AVERROR(EIO)) break;
    if (read < 0) return std::unexpected(decode_error(av_text(read)));
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    // The decoder keeps its own reference to the data it needs, so the packet is released before
    // the checks and every path below leaves it empty.
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) continue;  // a corrupt packet costs its own samples only
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(decode_error(av_text(sent)));
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  // A null packet marks the end of input and makes the decoder give up the frames it was still
  // holding back.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  // A channel count that never became known is reported as 1, so callers can divide by it.
  out.channels = std::max<std::uint16_t>(out.channels, 1);
  return out;
}

std::expected<DecodedAudio, FfmpegAudioError> decode_with_ffmpeg(const std::filesystem::path& path,
                                                                 const FfmpegAudioOptions& options) {
  DecodedAudio out;
  auto format = decode_with_ffmpeg_blocks(
      path, options, [&](std::span<const std::int16_t> block, const DecodedFormat& format) {
        // Blocks are never empty, so this holds only for the first one and the reservation happens
        // once.
        if (out.samples.empty()) out.samples.reserve(format.expected_samples);
        out.samples.insert(out.samples.end(), block.begin(), block.end());
      });
  // Samples gathered before a failure are dropped along with out; a caller of the block version
  // has already received them.
  if (!format) return std::unexpected(format.error());
  out.sample_rate = format->sample_rate;
  out.channels = format->channels;
  return out;
}

}  // namespace kelvanto::transcriber
