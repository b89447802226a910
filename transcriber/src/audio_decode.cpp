#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/ffmpeg_audio.hpp"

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

std::expected<DecodedAudio, TranscriberError> read_flac_file(const std::filesystem::path& path) {
  static const FfmpegAudioOptions options{.formats = {"flac"},
                                          .codecs = {"flac"},
                                          .convert_sample_formats = false,
                                          .unsupported_sample_format = "unexpected FLAC sample format"};
  auto decoded = decode_with_ffmpeg(path, options);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == FfmpegAudioError::Kind::open)
    return std::unexpected(TranscriberError::io(decoded.error().io));
  return std::unexpected(TranscriberError::flac(decoded.error().text));
}

}  // namespace

std::expected<DecodedAudio, TranscriberError> decode_audio_file(const std::filesystem::path& path) {
  return has_flac_extension(path) ? read_flac_file(path) : read_wav_file(path);
}

std::expected<MonoAudio, TranscriberError> load_audio_mono_16k(const std::filesystem::path& path) {
  auto decoded = decode_audio_file(path);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t c = std::max<std::size_t>(decoded->channels, 1);
  const std::size_t frames = decoded->samples.size() / c;
  std::vector<float> mono(frames);
  const float scale = 1.0f / 32767.0f;
  const float divisor = static_cast<float>(c);
  const std::int16_t* s = decoded->samples.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(s[f * c + ch]) * scale;
    mono[f] = sum / divisor;
  }
  decoded->samples = {};  // the interleaved copy is no longer needed while resampling
  MonoAudio out;
  out.duration_ms =
      static_cast<std::uint64_t>(frames) * 1000 / std::max<std::uint32_t>(decoded->sample_rate, 1);
  out.source_rate = decoded->sample_rate;
  out.source_channels = decoded->channels;
  if (decoded->sample_rate == kModelRate) {
    out.samples = std::move(mono);
    return out;
  }
  auto resampled = resample_to_model_rate(mono, decoded->sample_rate);
  if (!resampled) return std::unexpected(resampled.error());
  out.samples = std::move(*resampled);
  return out;
}

}  // namespace kelvanto::transcriber
