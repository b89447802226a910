/*
 * Turns interleaved source runs into mono samples at kLaneRate. push() averages the channels into
 * pending_, then sends whole chunks through soxr to output_; what is shorter than a chunk waits
 * for the next push or for flush(), which pads it with silence. A source already at kLaneRate has
 * no converter and goes from pending_ to output_ unchanged.
 */
#include "kelvanto/audio/lane_resampler.hpp"

#include <fmt/format.h>
#include <soxr.h>

#include <algorithm>
#include <limits>

namespace kelvanto::audio {

// Sole owner of the soxr handle; copying is deleted so that the handle is freed once.
struct LaneResampler::Converter {
  explicit Converter(soxr_t handle) : handle(handle) {}
  ~Converter() { soxr_delete(handle); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  soxr_t handle;
};

// A chunk is 20 ms of source audio but at least 64 samples: 48000 gives 960, 44100 gives 882, and
// 1000 gives 64 rather than 20.
std::size_t LaneResampler::chunk_for(std::uint32_t rate) {
  return std::max<std::size_t>(64, rate / 50);
}

std::expected<LaneResampler, CaptureError> LaneResampler::create(SourceFormat format) {
  if (format.sample_rate == 0) {
    return std::unexpected(CaptureError::mixer(
        fmt::format("resampler init: invalid rates {}->{}", format.sample_rate, kLaneRate)));
  }
  if (format.sample_rate == kLaneRate) return LaneResampler(format, nullptr, 0);

  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t handle = soxr_create(format.sample_rate, kLaneRate, 1, &error, &io, nullptr, &runtime);
  if (error != nullptr) {
    return std::unexpected(CaptureError::mixer(fmt::format("resampler init: {}", error)));
  }
  return LaneResampler(format, std::make_unique<Converter>(handle), chunk_for(format.sample_rate));
}

LaneResampler::LaneResampler(SourceFormat format, std::unique_ptr<Converter> converter, std::size_t chunk)
    : format_(format), converter_(std::move(converter)), chunk_(chunk) {
  pending_.reserve(std::max<std::size_t>(chunk_ * 2, 1024));
  scratch_.resize(chunk_ + 256);
}

// Defaulted here, where Converter is a complete type, because destroying the unique_ptr needs its
// destructor.
LaneResampler::LaneResampler(LaneResampler&&) noexcept = default;
LaneResampler& LaneResampler::operator=(LaneResampler&&) noexcept = default;
LaneResampler::~LaneResampler() = default;

std::expected<void, CaptureError> LaneResampler::push(std::span<const float> run) {
  if (run.empty()) return {};
  const std::size_t channels = format_.channels;
  // A channel count of 0 is handled as mono, which also keeps the division below from seeing zero.
  if (channels <= 1) {
    pending_.insert(pending_.end(), run.begin(), run.end());
  } else {
    const float scale = 1.0f / static_cast<float>(channels);
    const std::size_t frames = run.size() / channels;
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += run[f * channels + c];
      pending_.push_back(sum * scale);
    }
  }
  // Must come before the chunk loop: chunk_ is 0 without a converter, and the loop would never
  // end.
  if (passthrough()) {
    output_.insert(output_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return {};
  }
  std::size_t used = 0;
  while (pending_.size() - used >= chunk_) {
    auto converted = convert(std::span(pending_).subspan(used, chunk_),
                             std::numeric_limits<std::size_t>::max(), "resample");
    used += chunk_;  // a failed chunk is lost; later ones stay pending
    if (!converted) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      return converted;
    }
  }
  // Erased once after the loop, so the rest moves only one time. With a chunk of 960 and 2000
  // samples pending, 1920 are used and 80 stay.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

std::expected<void, CaptureError> LaneResampler::flush() {
  if (pending_.empty()) return {};
  if (passthrough()) {
    output_.insert(output_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return {};
  }
  const std::size_t pending = pending_.size();
  // A successful push leaves less than a chunk, so this only appends zeros.
  pending_.resize(chunk_, 0.0f);
  // Limits the output to the length of the real samples, leaving out what the padding adds. With
  // 480 pending at 48000, keep is kLaneRate / 100, or 10 ms. The product is 64-bit so it cannot
  // wrap at 32 bits.
  const std::size_t keep =
      static_cast<std::size_t>(static_cast<std::uint64_t>(pending) * kLaneRate / format_.sample_rate);
  auto converted = convert(pending_, keep, "resample flush");
  pending_.clear();
  return converted;
}

// One call with `input`, then calls without input until the converter has handed over all it
// produced for it; at most `keep` samples go to the output queue.
std::expected<void, CaptureError> LaneResampler::convert(std::span<const float> input, std::size_t keep,
                                                         const char* what) {
  // Only its address matters, since it is passed with a length of zero.
  static const float kNoInput = 0.0f;
  const float* in = input.data();
  std::size_t in_left = input.size();
  for (;;) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t error =
        soxr_process(converter_->handle, in, in_left, &consumed, scratch_.data(), scratch_.size(), &produced);
    if (error != nullptr) return std::unexpected(CaptureError::mixer(fmt::format("{}: {}", what, error)));
    // keep shrinks over the rounds; at zero the loop still empties the converter but discards the
    // samples. push() passes the largest size_t, so nothing is cut there.
    const std::size_t take = std::min(produced, keep);
    output_.insert(output_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(take));
    keep -= take;
    in += consumed;
    in_left -= consumed;
    // A full output buffer may leave more behind; an input pointer with no samples asks for it
    // without ending the stream.
    if (in_left == 0 && produced < scratch_.size()) return {};
    if (in_left == 0) in = &kNoInput;
  }
}

}  // namespace kelvanto::audio
