#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/ffmpeg_audio.hpp"
#include "model_rate_stream.hpp"

namespace kelvanto::transcriber {
namespace {

// The readers by the file's extension (any letter case); everything else is read as WAV.
enum class Reader { wav, flac, mp3, m4a };

Reader reader_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return Reader::wav;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return Reader::wav;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::unicode::is_valid_utf8(ext)) return Reader::wav;
  std::string lower(ext);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "flac") return Reader::flac;
  if (lower == "mp3") return Reader::mp3;
  if (lower == "m4a") return Reader::m4a;
  return Reader::wav;
}

// FLAC keeps its integer samples as they are; the compressed kinds decode to floats, converted to
// 16-bit as an import converts them. The codec lists name the decoders too ("mp3float"), since
// FFmpeg's probing decodes a few packets and may only use what is listed.
const FfmpegAudioOptions& ffmpeg_options(Reader reader) {
  static const FfmpegAudioOptions flac{.formats = {"flac"},
                                       .codecs = {"flac"},
                                       .convert_sample_formats = false,
                                       .unsupported_sample_format = "unexpected FLAC sample format"};
  static const FfmpegAudioOptions mp3{
      .formats = {"mp3"}, .codecs = {"mp3", "mp3float"}, .convert_sample_formats = true};
  static const FfmpegAudioOptions m4a{
      .formats = {"mov,mp4,m4a,3gp,3g2,mj2"}, .codecs = {"aac", "aac_fixed"}, .convert_sample_formats = true};
  if (reader == Reader::mp3) return mp3;
  if (reader == Reader::m4a) return m4a;
  return flac;
}

TranscriberError ffmpeg_error(Reader reader, const FfmpegAudioError& error) {
  if (error.kind == FfmpegAudioError::Kind::open) return TranscriberError::io(error.io);
  if (reader == Reader::flac) return TranscriberError::flac(error.text);
  return TranscriberError::audio(error.text);
}

// Interleaved 16-bit samples to mono floats, frame by frame, a frame split between two pieces
// included, written straight into the resampler's input.
class MonoReduction {
 public:
  MonoReduction(std::uint32_t rate, std::uint16_t channels, std::size_t expected_samples)
      : channels_(std::max<std::size_t>(channels, 1)), resampler_(rate, expected_samples / channels_) {
    carry_.reserve(channels_);
  }

  void feed(std::span<const std::int16_t> samples) {
    while (!carry_.empty() && !samples.empty()) {
      carry_.push_back(samples.front());
      samples = samples.subspan(1);
      if (carry_.size() == channels_) {
        resampler_.space()[0] = frame_value(carry_.data(), channels_);
        resampler_.commit(1);
        ++frames_;
        carry_.clear();
      }
    }
    const std::size_t frames = samples.size() / channels_;
    if (channels_ == 1) {
      reduce<1>(samples.data(), frames);
    } else if (channels_ == 2) {
      reduce<2>(samples.data(), frames);
    } else {
      reduce<0>(samples.data(), frames);
    }
    carry_.assign(samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_), samples.end());
  }

  std::uint64_t frames() const { return frames_; }
  std::expected<std::vector<float>, TranscriberError> finish() { return resampler_.finish(); }

 private:
  // The sum is taken in the same order whatever the count, so the floats do not depend on it.
  static float frame_value(const std::int16_t* frame, std::size_t channels) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < channels; ++ch) sum += static_cast<float>(frame[ch]) * kScale;
    return sum / static_cast<float>(channels);
  }

  // Channels fixed at compile time for the common counts (0: any); stereo four frames at a time,
  // with the same products, sums and quotient as frame_value in each lane.
  template <std::size_t kChannels>
  void reduce(const std::int16_t* samples, std::size_t frames) {
    const std::size_t channels = kChannels == 0 ? channels_ : kChannels;
    for (std::size_t f = 0; f < frames;) {
      const auto room = resampler_.space();
      const std::size_t n = std::min(room.size(), frames - f);
      const std::int16_t* from = samples + f * channels;
      std::size_t i = 0;
      if constexpr (kChannels == 2) {
        for (; i + 4 <= n; i += 4) {
          Shorts8 pair;
          std::memcpy(&pair, from + i * 2, sizeof pair);
          const Shorts4 left = __builtin_shufflevector(pair, pair, 0, 2, 4, 6);
          const Shorts4 right = __builtin_shufflevector(pair, pair, 1, 3, 5, 7);
          Floats4 sum = Floats4{} + __builtin_convertvector(left, Floats4) * kScale;
          sum += __builtin_convertvector(right, Floats4) * kScale;
          const Floats4 mean = sum / 2.0f;
          std::memcpy(room.data() + i, &mean, sizeof mean);
        }
      }
      for (; i < n; ++i) room[i] = frame_value(from + i * channels, channels);
      resampler_.commit(n);
      f += n;
    }
    frames_ += frames;
  }

  using Shorts8 = std::int16_t __attribute__((vector_size(16)));
  using Shorts4 = std::int16_t __attribute__((vector_size(8)));
  using Floats4 = float __attribute__((vector_size(16)));
  static constexpr float kScale = 1.0f / 32767.0f;

  std::size_t channels_;
  ModelRateStream resampler_;
  std::vector<std::int16_t> carry_;
  std::uint64_t frames_ = 0;
};

std::expected<MonoAudio, TranscriberError> finish_mono(MonoReduction& reduction, std::uint32_t rate,
                                                       std::uint16_t channels) {
  auto samples = reduction.finish();
  if (!samples) return std::unexpected(samples.error());
  MonoAudio out;
  out.samples = std::move(*samples);
  out.duration_ms = reduction.frames() * 1000 / std::max<std::uint32_t>(rate, 1);
  out.source_rate = rate;
  out.source_channels = channels;
  return out;
}

}  // namespace

std::expected<DecodedAudio, TranscriberError> decode_audio_file(const std::filesystem::path& path) {
  const Reader reader = reader_for(path);
  if (reader == Reader::wav) return read_wav_file(path);
  auto decoded = decode_with_ffmpeg(path, ffmpeg_options(reader));
  if (!decoded) return std::unexpected(ffmpeg_error(reader, decoded.error()));
  return std::move(*decoded);
}

std::expected<AudioShape, TranscriberError> decode_audio_blocks(const std::filesystem::path& path,
                                                                const AudioBlockSink& sink) {
  const Reader reader = reader_for(path);
  if (reader == Reader::wav) return read_wav_blocks(path, sink);
  auto format = decode_with_ffmpeg_blocks(
      path, ffmpeg_options(reader), [&](std::span<const std::int16_t> block, const DecodedFormat& format) {
        sink(block, format.sample_rate, format.channels);
      });
  if (!format) return std::unexpected(ffmpeg_error(reader, format.error()));
  return AudioShape{format->sample_rate, format->channels};
}

// Decoding, reduction and resampling go piece by piece, so neither the file's interleaved samples
// nor its mono samples are ever held whole. The output is sized once from what the file claims
// (a WAV's data is nearly the whole file).
std::expected<MonoAudio, TranscriberError> load_audio_mono_16k(const std::filesystem::path& path) {
  const Reader reader = reader_for(path);
  std::optional<MonoReduction> reduction;
  auto feed = [&](std::span<const std::int16_t> block, std::uint32_t rate, std::uint16_t channels,
                  std::size_t expected_samples) {
    if (!reduction) reduction.emplace(rate, channels, expected_samples);
    reduction->feed(block);
  };
  std::expected<AudioShape, TranscriberError> shape;
  if (reader == Reader::wav) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    const std::size_t expected = ec ? 0 : static_cast<std::size_t>(bytes / sizeof(std::int16_t));
    shape = read_wav_blocks(path, [&](std::span<const std::int16_t> block, std::uint32_t rate,
                                      std::uint16_t channels) { feed(block, rate, channels, expected); });
  } else {
    auto format = decode_with_ffmpeg_blocks(
        path, ffmpeg_options(reader), [&](std::span<const std::int16_t> block, const DecodedFormat& format) {
          feed(block, format.sample_rate, format.channels, format.expected_samples);
        });
    if (format) {
      shape = AudioShape{format->sample_rate, format->channels};
    } else {
      shape = std::unexpected(ffmpeg_error(reader, format.error()));
    }
  }
  if (!shape) return std::unexpected(shape.error());
  if (!reduction) reduction.emplace(shape->sample_rate, shape->channels, 0);
  return finish_mono(*reduction, shape->sample_rate, shape->channels);
}

}  // namespace kelvanto::transcriber
