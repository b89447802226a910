/*
 * Writes 16-bit stereo recordings as FLAC or WAV, chosen by the path's extension. Float frames are
 * converted in chunks and pass through the same integer write as ready-made samples, which hands
 * them to whichever sink the variant holds. WAV errors arrive as text and are wrapped here, while
 * FLAC errors pass through as they are. Finalising comes last and gives back the path.
 */
#include "kelvanto/audio/recording_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::audio {
namespace {

constexpr std::size_t kScratchFrames = 1024;

// The text after the name's last dot, unless that dot starts the name; none for a root or "..".
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // "take.v2.FLAC" gives "FLAC", "take." gives an empty extension and ".wav" gives none.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, since the comparison would otherwise read past a shorter `b`. Bytes
  // outside A-Z must match exactly, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

CaptureError wav_error(std::string text) {
  return CaptureError::writer(text);
}

}  // namespace

std::int16_t sample_from_float(float value) {
  // Clamping lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(value)) return 0;
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  // Scaling is symmetric and rounds towards zero: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives
  // 16383, so -32768 does not occur.
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

bool is_wav_path(const std::filesystem::path& path) {
  const auto extension = extension_of(path);
  if (!extension) return true;
  // An extension that is not valid UTF-8 is treated like a missing one.
  if (!base::unicode::is_valid_utf8(*extension)) return true;
  return equals_ignoring_ascii_case(*extension, "wav");
}

std::expected<RecordingWriter, CaptureError> RecordingWriter::create(std::filesystem::path path,
                                                                     AudioFormat format,
                                                                     unsigned flac_encoders) {
  const auto extension = extension_of(path);
  if (extension && equals_ignoring_ascii_case(*extension, "flac")) {
    auto sink = FlacSink::create(path, format, flac_encoders);
    if (!sink) return std::unexpected(sink.error());
    return RecordingWriter(std::move(path), std::move(*sink));
  }
  // Whatever is not "flac" becomes WAV, a missing extension included; `flac_encoders` has no
  // effect there.
  return create_wav(std::move(path), format, kWavDataLimit);
}

std::expected<RecordingWriter, CaptureError> RecordingWriter::create_wav(std::filesystem::path path,
                                                                         AudioFormat format,
                                                                         std::uint64_t data_limit) {
  auto sink = WavSink::create(path, format, data_limit);
  if (!sink) return std::unexpected(wav_error(sink.error()));
  return RecordingWriter(std::move(path), std::move(*sink));
}

RecordingWriter::RecordingWriter(std::filesystem::path path, Sink sink)
    : path_(std::move(path)), sink_(std::move(sink)) {}
// The FLAC sink sits behind a pointer and keeps its address when the writer moves, as it does on
// its way to the mixer thread; the WAV sink is moved itself.
RecordingWriter::RecordingWriter(RecordingWriter&&) noexcept = default;
RecordingWriter::~RecordingWriter() = default;

std::expected<void, CaptureError> RecordingWriter::write_frames(std::span<const StereoFrame> frames) {
  if (auto* wav = std::get_if<WavSink>(&sink_)) {
    // Refuse a run that cannot fit whole, before any of it is taken.
    if (auto fits = wav->check_room(frames.size() * 2); !fits)
      return std::unexpected(wav_error(fits.error()));
  }
  std::array<std::int16_t, kScratchFrames * 2> scratch;
  // 2500 frames go out as 1024, 1024 and 452. If a later chunk fails, the earlier ones have
  // already been handed to the sink.
  for (std::size_t start = 0; start < frames.size(); start += kScratchFrames) {
    const std::size_t count = std::min(kScratchFrames, frames.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      // Left and right alternate, so one frame takes two slots.
      scratch[2 * i] = sample_from_float(frames[start + i].left);
      scratch[2 * i + 1] = sample_from_float(frames[start + i].right);
    }
    if (auto wrote = write_i16(std::span(scratch.data(), count * 2)); !wrote) return wrote;
  }
  return {};
}

std::expected<void, CaptureError> RecordingWriter::write_i16(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  if (auto* flac = std::get_if<std::unique_ptr<FlacSink>>(&sink_)) {
    return (*flac)->write(samples);
  }
  auto wrote = std::get<WavSink>(sink_).write(samples);
  if (!wrote) return std::unexpected(wav_error(wrote.error()));
  return {};
}

// Left and right count separately: 100 stereo frames are 200 samples, or 400 bytes of WAV data.
std::uint64_t RecordingWriter::samples_written() const {
  if (const auto* flac = std::get_if<std::unique_ptr<FlacSink>>(&sink_)) return (*flac)->samples_landed();
  // Counts what is buffered too, until `finalize` cuts it down to what reached the file.
  return std::get<WavSink>(sink_).data_bytes() / 2;
}

std::expected<std::filesystem::path, CaptureError> RecordingWriter::finalize() {
  std::expected<void, CaptureError> result;
  if (auto* flac = std::get_if<std::unique_ptr<FlacSink>>(&sink_)) {
    result = (*flac)->finalize();
  } else if (auto done = std::get<WavSink>(sink_).finalize(); !done) {
    result = std::unexpected(wav_error(done.error()));
  }
  // The path is returned only if the sink closed without error.
  if (!result) return std::unexpected(result.error());
  return path_;
}

}  // namespace kelvanto::audio
