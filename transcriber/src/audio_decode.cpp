#include <algorithm>
#include <optional>
#include <span>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/ffmpeg_audio.hpp"
#include "model_rate_stream.hpp"

namespace kelvanto::transcriber {
namespace {

bool has_flac_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::unicode::is_valid_utf8(ext) || ext.size() != 4) return false;
  constexpr std::string_view flac = "flac";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != flac[i]) return false;
  }
  return true;
}

const FfmpegAudioOptions& flac_options() {
  static const FfmpegAudioOptions options{.formats = {"flac"},
                                          .codecs = {"flac"},
                                          .convert_sample_formats = false,
                                          .unsupported_sample_format = "unexpected FLAC sample format"};
  return options;
}

TranscriberError flac_error(const FfmpegAudioError& error) {
  if (error.kind == FfmpegAudioError::Kind::open) return TranscriberError::io(error.io);
  return TranscriberError::flac(error.text);
}

std::expected<DecodedAudio, TranscriberError> read_flac_file(const std::filesystem::path& path) {
  auto decoded = decode_with_ffmpeg(path, flac_options());
  if (!decoded) return std::unexpected(flac_error(decoded.error()));
  return std::move(*decoded);
}

// Interleaved 16-bit samples to mono floats, frame by frame, a frame split between two pieces
// included; the resampler takes each piece as it comes.
class MonoReduction {
 public:
  MonoReduction(std::uint32_t rate, std::uint16_t channels, std::size_t expected_samples)
      : channels_(std::max<std::size_t>(channels, 1)), resampler_(rate, expected_samples / channels_) {
    carry_.reserve(channels_);
  }

  void feed(std::span<const std::int16_t> samples) {
    mono_.clear();
    while (!carry_.empty() && !samples.empty()) {
      carry_.push_back(samples.front());
      samples = samples.subspan(1);
      if (carry_.size() == channels_) {
        mono_.push_back(frame_value(carry_.data()));
        carry_.clear();
      }
    }
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) mono_.push_back(frame_value(samples.data() + f * channels_));
    carry_.assign(samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_), samples.end());
    frames_ += mono_.size();
    resampler_.feed(mono_);
  }

  std::uint64_t frames() const { return frames_; }
  std::expected<std::vector<float>, TranscriberError> finish() { return resampler_.finish(); }

 private:
  float frame_value(const std::int16_t* frame) const {
    const float scale = 1.0f / 32767.0f;
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < channels_; ++ch) sum += static_cast<float>(frame[ch]) * scale;
    return sum / static_cast<float>(channels_);
  }

  std::size_t channels_;
  ModelRateStream resampler_;
  std::vector<std::int16_t> carry_;
  std::vector<float> mono_;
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
  return has_flac_extension(path) ? read_flac_file(path) : read_wav_file(path);
}

std::expected<AudioShape, TranscriberError> decode_audio_blocks(const std::filesystem::path& path,
                                                                const AudioBlockSink& sink) {
  if (!has_flac_extension(path)) return read_wav_blocks(path, sink);
  auto format = decode_with_ffmpeg_blocks(
      path, flac_options(), [&](std::span<const std::int16_t> block, const DecodedFormat& format) {
        sink(block, format.sample_rate, format.channels);
      });
  if (!format) return std::unexpected(flac_error(format.error()));
  return AudioShape{format->sample_rate, format->channels};
}

// A FLAC file goes through decoding, reduction and resampling piece by piece, so neither its
// interleaved samples nor its mono samples are ever held whole.
std::expected<MonoAudio, TranscriberError> load_audio_mono_16k(const std::filesystem::path& path) {
  if (!has_flac_extension(path)) {
    auto decoded = read_wav_file(path);
    if (!decoded) return std::unexpected(decoded.error());
    MonoReduction reduction(decoded->sample_rate, decoded->channels, decoded->samples.size());
    reduction.feed(decoded->samples);
    decoded->samples = {};
    return finish_mono(reduction, decoded->sample_rate, decoded->channels);
  }
  std::optional<MonoReduction> reduction;
  auto format = decode_with_ffmpeg_blocks(
      path, flac_options(), [&](std::span<const std::int16_t> block, const DecodedFormat& format) {
        if (!reduction) reduction.emplace(format.sample_rate, format.channels, format.expected_samples);
        reduction->feed(block);
      });
  if (!format) return std::unexpected(flac_error(format.error()));
  if (!reduction) reduction.emplace(format->sample_rate, format->channels, 0);
  return finish_mono(*reduction, format->sample_rate, format->channels);
}

}  // namespace kelvanto::transcriber
