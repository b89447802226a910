#include "kelvanto/transcriber/ffmpeg_audio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kelvanto::transcriber {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

FfmpegAudioError decode_error(std::string text) {
  return {FfmpegAudioError::Kind::decode, {}, std::move(text)};
}

// Our own reads from a descriptor we opened: no URL or protocol handling ever sees the path.
struct FdSource {
  int fd = -1;
  ~FdSource() {
    if (fd >= 0) ::close(fd);
  }
};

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
  if (whence == AVSEEK_SIZE) {
    const auto here = ::lseek(source->fd, 0, SEEK_CUR);
    const auto end = ::lseek(source->fd, 0, SEEK_END);
    ::lseek(source->fd, here, SEEK_SET);
    return end < 0 ? AVERROR(errno) : end;
  }
  const auto at = ::lseek(source->fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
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

bool listed(const std::vector<std::string>& names, const char* name) {
  return name && std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

class FrameSink {
 public:
  FrameSink(DecodedAudio& out, const FfmpegAudioOptions& options) : out_(out), options_(options) {}

  std::expected<void, FfmpegAudioError> append(const AVFrame& frame) {
    if (out_.sample_rate == 0) out_.sample_rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
    const int channels = frame.ch_layout.nb_channels;
    if (out_.channels == 0) out_.channels = static_cast<std::uint16_t>(std::max(channels, 0));
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int n = frame.nb_samples;
    switch (format) {
      case AV_SAMPLE_FMT_S16:
        append_interleaved(reinterpret_cast<const std::int16_t*>(frame.data[0]), n, channels);
        return {};
      case AV_SAMPLE_FMT_S16P:
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            out_.samples.push_back(reinterpret_cast<const std::int16_t*>(frame.extended_data[c])[i]);
        return {};
      case AV_SAMPLE_FMT_S32: {
        const auto* p = reinterpret_cast<const std::int32_t*>(frame.data[0]);
        for (int i = 0; i < n * channels; ++i) out_.samples.push_back(static_cast<std::int16_t>(p[i] >> 16));
        return {};
      }
      case AV_SAMPLE_FMT_S32P:
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            out_.samples.push_back(static_cast<std::int16_t>(
                reinterpret_cast<const std::int32_t*>(frame.extended_data[c])[i] >> 16));
        return {};
      default:
        if (!options_.convert_sample_formats)
          return std::unexpected(decode_error(options_.unsupported_sample_format));
        return convert(frame, channels);
    }
  }

 private:
  void append_interleaved(const std::int16_t* p, int frames, int channels) {
    out_.samples.insert(out_.samples.end(), p, p + static_cast<std::ptrdiff_t>(frames) * channels);
  }

  std::expected<void, FfmpegAudioError> convert(const AVFrame& frame, int channels) {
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
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(frame.nb_samples) * channels);
    auto* target = reinterpret_cast<std::uint8_t*>(buffer.data());
    const int done = swr_convert(swr_.get(), &target, frame.nb_samples,
                                 const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (done < 0) return std::unexpected(decode_error(av_text(done)));
    append_interleaved(buffer.data(), done, channels);
    return {};
  }

  DecodedAudio& out_;
  const FfmpegAudioOptions& options_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
};

}  // namespace

std::expected<DecodedAudio, FfmpegAudioError> decode_with_ffmpeg(const std::filesystem::path& path,
                                                                 const FfmpegAudioOptions& options) {
  // Failures come back as values; the library's own messages on standard error are noise.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  FdSource source;
  source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0)
    return std::unexpected(
        FfmpegAudioError{FfmpegAudioError::Kind::open, base::IoError::from_errno(errno), {}});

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
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* format_options = nullptr;
  av_dict_set(&format_options, "format_whitelist", joined(options.formats).c_str(), 0);
  av_dict_set(&format_options, "codec_whitelist", joined(options.codecs).c_str(), 0);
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

  DecodedAudio out;
  out.sample_rate = static_cast<std::uint32_t>(std::max(parameters->sample_rate, 0));
  out.channels = static_cast<std::uint16_t>(std::max(parameters->ch_layout.nb_channels, 0));
  FrameSink sink(out, options);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(decode_error("out of memory"));

  auto drain = [&]() -> std::expected<void, FfmpegAudioError> {
    while (true) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
      if (received == AVERROR_INVALIDDATA) continue;
      if (received < 0) return std::unexpected(decode_error(av_text(received)));
      auto appended = sink.append(*frame);
      av_frame_unref(frame.get());
      if (!appended) return appended;
    }
  };

  while (true) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF || read == AVERROR(EIO)) break;
    if (read < 0) return std::unexpected(decode_error(av_text(read)));
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) continue;  // a corrupt packet costs its own samples only
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(decode_error(av_text(sent)));
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  out.channels = std::max<std::uint16_t>(out.channels, 1);
  return out;
}

}  // namespace kelvanto::transcriber
