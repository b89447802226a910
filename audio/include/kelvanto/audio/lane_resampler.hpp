#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/capture_source.hpp"

namespace kelvanto::audio {

inline constexpr std::uint32_t kLaneRate = 16000;

// Turns one lane's runs into 16 kHz mono: downmix, then a band-limited converter fed exactly
// `chunk` input frames per call (none at 16 kHz). Used by the mixer thread only.
class LaneResampler {
 public:
  static std::expected<LaneResampler, CaptureError> create(SourceFormat format);

  LaneResampler(LaneResampler&&) noexcept;
  LaneResampler& operator=(LaneResampler&&) noexcept;
  ~LaneResampler();

  // Adds a run of interleaved samples in the source format.
  std::expected<void, CaptureError> push(std::span<const float> run);
  // Converts what is left at the end of the lane, zero-padded to one chunk.
  std::expected<void, CaptureError> flush();

  // Converted samples waiting to be paired; the mixer pops them.
  std::deque<float>& output() { return output_; }
  const std::deque<float>& output() const { return output_; }

  std::size_t chunk() const { return chunk_; }
  bool passthrough() const { return converter_ == nullptr; }
  std::size_t pending() const { return pending_.size(); }
  SourceFormat source_format() const { return format_; }

  // max(64, rate / 50): 20 ms of input, never fewer than 64 frames.
  static std::size_t chunk_for(std::uint32_t rate);

 private:
  struct Converter;
  LaneResampler(SourceFormat format, std::unique_ptr<Converter> converter, std::size_t chunk);

  std::expected<void, CaptureError> convert(std::span<const float> chunk, std::size_t keep, const char* what);

  SourceFormat format_;
  std::unique_ptr<Converter> converter_;
  std::size_t chunk_ = 0;
  std::vector<float> pending_;
  std::vector<float> scratch_;
  std::deque<float> output_;
};

}  // namespace kelvanto::audio
