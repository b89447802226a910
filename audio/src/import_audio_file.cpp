// Decoding an outside recording packet by packet into a recording writer, so memory stays flat
// however long the file is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kelvanto/audio/import.hpp"
#include "kelvanto/audio/recording_writer.hpp"
#include "kelvanto/base/file_read.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace kelvanto::audio {
namespace {

namespace fs = std::filesystem;
using Kind = ImportError::Kind;

constexpr std::uintmax_t kMaxImportBytes = 2'147'483'648ULL;
constexpr int kIoBufferSize = 64 * 1024;
constexpr unsigned kImportEncoders = 4;
constexpr std::size_t kLargestLibraryBlock = 64 * 1024 * 1024;
constexpr std::array<std::string_view, 4> kExtensions = {"wav", "mp3", "m4a", "flac"};
// The containers and codecs an import may reach; anything else in them is "corrupt".
constexpr const char* kFormats = "wav,mp3,mov,mp4,m4a,3gp,3g2,mj2,flac";
constexpr std::array<AVCodecID, 20> kCodecs = {
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE,
    AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE,
    AV_CODEC_ID_PCM_S64LE, AV_CODEC_ID_PCM_S64BE, AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE,
    AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW,
    AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,       AV_CODEC_ID_FLAC,      AV_CODEC_ID_PCM_U16LE,
};

// The decoders of kCodecs by name, for FFmpeg's own probing: it decodes a few packets to learn the
// stream's format, and must never reach a decoder outside the list while doing so.
const std::string& decoder_names() {
  static const std::string names = [] {
    std::string joined;
    for (const AVCodecID id : kCodecs) {
      for (void* at = nullptr; const AVCodec* codec = av_codec_iterate(&at);) {
        if (codec->id != id || !av_codec_is_decoder(codec)) continue;
        if (!joined.empty()) joined += ',';
        joined += codec->name;
      }
    }
    return joined;
  }();
  return names;
}

std::string av_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
  av_strerror(code, buffer.data(), buffer.size());
  return buffer.data();
}

ImportError error(Kind kind, std::string detail = {}) {
  return {kind, std::move(detail)};
}

// Reads from a descriptor we opened ourselves, so no protocol handler ever sees the path.
struct Source {
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<Source*>(opaque)->fd;
  for (;;) {
    const auto got = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<Source*>(opaque)->fd;
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  const auto at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// A float sample as 16 bits: clamped to [-1, 1], scaled by 32768, truncated toward zero and kept
// at most 32767; NaN, which a decoder can hand out for a damaged stream, is silence. Scaling by a
// power of two is exact, so clamping after it gives the same values; without branches the loops
// below become vector code.
template <class Real>
std::int16_t from_real(Real value) {
  Real x = value * Real(32768);
  x = x > Real(32767) ? Real(32767) : x;
  x = x < Real(-32768) ? Real(-32768) : x;
  x = x == x ? x : Real(0);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(x));
}

// One decoded frame of samples of type T into interleaved 16-bit samples, one loop per layout.
template <class T, class Convert>
void interleave(const AVFrame& frame, bool planar, std::size_t frames, std::size_t channels,
                std::int16_t* out, Convert convert) {
  if (!planar) {
    const auto* in = reinterpret_cast<const T*>(frame.data[0]);
    for (std::size_t i = 0; i < frames * channels; ++i) out[i] = convert(in[i]);
  } else if (channels == 2) {
    const auto* left = reinterpret_cast<const T*>(frame.extended_data[0]);
    const auto* right = reinterpret_cast<const T*>(frame.extended_data[1]);
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = convert(left[i]);
      out[2 * i + 1] = convert(right[i]);
    }
  } else {
    for (std::size_t c = 0; c < channels; ++c) {
      const auto* in = reinterpret_cast<const T*>(frame.extended_data[c]);
      for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = convert(in[i]);
    }
  }
}

// Any decoded format as 16 bits: unsigned re-centred, wider integers keep their top 16 bits,
// floating point clamped and scaled.
void to_i16(const AVFrame& frame, AVSampleFormat packed, bool planar, std::size_t frames,
            std::size_t channels, std::int16_t* out) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      return interleave<std::uint8_t>(frame, planar, frames, channels, out, [](std::uint8_t v) {
        return static_cast<std::int16_t>((v - 128) * 256);
      });
    case AV_SAMPLE_FMT_S16:
      return interleave<std::int16_t>(frame, planar, frames, channels, out, [](std::int16_t v) { return v; });
    case AV_SAMPLE_FMT_S32:
      return interleave<std::int32_t>(frame, planar, frames, channels, out,
                                      [](std::int32_t v) { return static_cast<std::int16_t>(v >> 16); });
    case AV_SAMPLE_FMT_S64:
      return interleave<std::int64_t>(frame, planar, frames, channels, out,
                                      [](std::int64_t v) { return static_cast<std::int16_t>(v >> 48); });
    case AV_SAMPLE_FMT_FLT:
      return interleave<float>(frame, planar, frames, channels, out, from_real<float>);
    case AV_SAMPLE_FMT_DBL:
      return interleave<double>(frame, planar, frames, channels, out, from_real<double>);
    default:
      return;
  }
}

bool known_format(AVSampleFormat packed) {
  return packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32 ||
         packed == AV_SAMPLE_FMT_S64 || packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
}

class Decoder {
 public:
  explicit Decoder(fs::path destination) : destination_(std::move(destination)) {}

  std::expected<void, ImportError> take(const AVFrame& frame) {
    if (!writer_) {
      if (auto started = start(frame); !started) return started;
    }
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (!known_format(packed) || static_cast<std::size_t>(frame.ch_layout.nb_channels) != channels_) {
      return std::unexpected(error(Kind::corrupt, "decoded stream changed its format"));
    }
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    std::span<const std::int16_t> samples;
    if (!planar && packed == AV_SAMPLE_FMT_S16) {
      // Already what the writer takes: handed over as it is, with no copy of our own.
      samples = {reinterpret_cast<const std::int16_t*>(frame.data[0]), frames * channels_};
    } else {
      buffer_.resize(frames * channels_);  // keeps its capacity between frames
      to_i16(frame, packed, planar, frames, channels_, buffer_.data());
      samples = buffer_;
    }
    if (auto wrote = writer_->write_i16(samples); !wrote) {
      return std::unexpected(error(Kind::read_failure, wrote.error().message()));
    }
    frame_count_ += frames;
    if (frame_count_ > frame_limit_) return std::unexpected(error(Kind::too_large));
    return {};
  }

  std::expected<ImportOutcome, ImportError> finish() && {
    if (!writer_) return std::unexpected(error(Kind::empty));
    if (auto done = std::move(*writer_).finalize(); !done) {
      return std::unexpected(error(Kind::read_failure, done.error().message()));
    }
    if (frame_count_ == 0) return std::unexpected(error(Kind::empty));
    return ImportOutcome{frame_count_ * 1000 / std::max<std::uint64_t>(rate_, 1), rate_,
                         static_cast<std::uint16_t>(channels_), false};
  }

 private:
  std::expected<void, ImportError> start(const AVFrame& frame) {
    if (frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0 || frame.ch_layout.nb_channels > 0xFFFF) {
      return std::unexpected(error(Kind::corrupt, "decoded stream has no channels or sample rate"));
    }
    rate_ = static_cast<std::uint32_t>(frame.sample_rate);
    channels_ = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    frame_limit_ = static_cast<std::uint64_t>(rate_) * kMaxImportSeconds;
    // No clock sets an import's pace: FLAC frames are encoded on up to kImportEncoders cores while
    // this thread decodes the next packets.
    const unsigned encoders = std::clamp(std::thread::hardware_concurrency(), 1U, kImportEncoders);
    auto writer =
        RecordingWriter::create(destination_, {rate_, static_cast<std::uint16_t>(channels_), 16}, encoders);
    if (!writer) return std::unexpected(error(Kind::read_failure, writer.error().message()));
    writer_.emplace(std::move(*writer));
    return {};
  }

  fs::path destination_;
  std::optional<RecordingWriter> writer_;
  std::vector<std::int16_t> buffer_;
  std::uint32_t rate_ = 0;
  std::size_t channels_ = 0;
  std::uint64_t frame_limit_ = 0;
  std::uint64_t frame_count_ = 0;
};

std::expected<ImportOutcome, ImportError> decode(const fs::path& source_path, const fs::path& destination) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_QUIET);
    // A header field can make a demuxer ask for gigabytes (a RIFF INFO chunk claiming 1.9 GB in
    // a 99-byte file); no audio stream needs one block this large, so such a file fails instead.
    av_max_alloc(kLargestLibraryBlock);
  });
  Source source;
  const auto source_file = base::open_regular_file(source_path);
  if (!source_file)
    return std::unexpected(error(Kind::read_failure, std::strerror(source_file.error().code.value())));
  source.fd = *source_file;

  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(io_buffer, kIoBufferSize, 0, &source, read_packet, nullptr, seek));
  if (!io) {
    av_free(io_buffer);
    return std::unexpected(error(Kind::read_failure, "out of memory"));
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return std::unexpected(error(Kind::read_failure, "out of memory"));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormats, 0);
  av_dict_set(&options, "codec_whitelist", decoder_names().c_str(), 0);
  // An MP4 edit list is how an AAC encoder marks its priming samples; following it (and only it)
  // keeps duration_ms the length that was encoded whatever FFmpeg's defaults become.
  av_dict_set(&options, "ignore_editlist", "0", 0);
  av_dict_set(&options, "advanced_editlist", "1", 0);
  const int opened = avformat_open_input(&raw_format, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(error(Kind::corrupt, av_text(opened)));
  std::unique_ptr<AVFormatContext, FormatFree> format(raw_format);
  if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
    return std::unexpected(error(Kind::corrupt, av_text(found)));
  }
  // WAV packets of 64 KiB rather than 4 KiB once the stream is known (the probing above costs more
  // on larger packets): the same samples in a sixteenth of the calls. Other demuxers have no such
  // option and ignore it.
  av_opt_set_int(format.get(), "max_size", 65536, AV_OPT_SEARCH_CHILDREN);
  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(error(Kind::empty, "no default track"));
  const AVCodecParameters* parameters = format->streams[track]->codecpar;
  if (std::find(kCodecs.begin(), kCodecs.end(), parameters->codec_id) == kCodecs.end()) {
    return std::unexpected(error(Kind::corrupt, "unsupported codec"));
  }
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  std::unique_ptr<AVCodecContext, CodecFree> context(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) {
    return std::unexpected(error(Kind::corrupt, "no decoder"));
  }
  // The encoder delay and padding the container records (LAME's header, the edit list above) are
  // dropped by the decoder, not handed to us to count: the note is as long as its source.
  context->flags2 &= ~AV_CODEC_FLAG2_SKIP_MANUAL;
  if (avcodec_open2(context.get(), codec, nullptr) < 0)
    return std::unexpected(error(Kind::corrupt, "no decoder"));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(error(Kind::read_failure, "out of memory"));
  Decoder decoder(destination);
  const auto drain = [&]() -> std::expected<void, ImportError> {
    for (;;) {
      const int got = avcodec_receive_frame(context.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got == AVERROR_INVALIDDATA) continue;
      if (got < 0) return std::unexpected(error(Kind::corrupt, av_text(got)));
      auto taken = decoder.take(*frame);
      av_frame_unref(frame.get());
      if (!taken) return taken;
    }
  };
  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(error(Kind::corrupt, av_text(read)));
    if (packet->stream_index == track) {
      const int sent = avcodec_send_packet(context.get(), packet.get());
      if (sent < 0 && sent != AVERROR_INVALIDDATA) {
        av_packet_unref(packet.get());
        return std::unexpected(error(Kind::corrupt, av_text(sent)));
      }
    }
    av_packet_unref(packet.get());
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  avcodec_send_packet(context.get(), nullptr);
  if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  return std::move(decoder).finish();
}

}  // namespace

std::optional<std::string> import_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::expected<ImportOutcome, ImportError> import_audio_file(const fs::path& source,
                                                            const fs::path& destination) {
  const auto extension = import_extension(source);
  if (!extension || std::find(kExtensions.begin(), kExtensions.end(), *extension) == kExtensions.end()) {
    return std::unexpected(error(Kind::unsupported));
  }
  std::error_code failure;
  const auto size = fs::file_size(source, failure);
  if (failure) return std::unexpected(error(Kind::read_failure, failure.message()));
  if (size > kMaxImportBytes) return std::unexpected(error(Kind::too_large));
  if (*extension == "wav" && is_wav_path(destination)) {
    auto copied = try_wav_passthrough(source, destination);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) return **copied;
  }
  auto outcome = decode(source, destination);
  if (!outcome) fs::remove(destination, failure);
  return outcome;
}

}  // namespace kelvanto::audio
