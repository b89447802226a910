#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kelvanto/transcriber/error.hpp"

namespace kelvanto::transcriber {

// resample_to_model_rate over input that arrives piece by piece: the same one-second chunks, the
// same zero-filled last chunk, the same samples out, without the whole input held at once.
class ModelRateStream {
 public:
  // `expected_input` only reserves room for the output.
  ModelRateStream(std::uint32_t source_rate, std::size_t expected_input);
  ~ModelRateStream();
  ModelRateStream(const ModelRateStream&) = delete;
  ModelRateStream& operator=(const ModelRateStream&) = delete;

  void feed(std::span<const float> samples);
  // feed without a copy: room for the next samples (never empty), written in place, then
  // `commit` with how many of them were written.
  std::span<float> space();
  void commit(std::size_t count);
  // The output made so far, handed over; finish then gives only what follows it.
  std::vector<float> take();
  // Converts what is left; the rate errors of resample_to_model_rate when any input came.
  std::expected<std::vector<float>, TranscriberError> finish();

 private:
  class Converter;
  void start();

  std::uint32_t source_rate_;
  std::size_t expected_input_;
  bool started_ = false;
  bool any_input_ = false;
  std::unique_ptr<Converter> converter_;  // made at the first input, for a rate it can take
  std::vector<float> scratch_;            // space() without a converter
  std::vector<float> out_;
  std::uint64_t fed_ = 0;      // input samples
  std::uint64_t made_ = 0;     // output samples, handed over or not
  std::uint64_t settled_ = 0;  // of them, those of whole chunks: finish never cuts them
  std::uint64_t taken_ = 0;
};

}  // namespace kelvanto::transcriber
