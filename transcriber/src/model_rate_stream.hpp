#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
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
  // The output made so far, handed over; finish then gives only what follows it.
  std::vector<float> take() { return std::exchange(out_, {}); }
  // Converts what is left; the rate errors of resample_to_model_rate when any input came.
  std::expected<std::vector<float>, TranscriberError> finish();

 private:
  class Converter;
  std::uint32_t source_rate_;
  std::size_t expected_input_;
  bool any_input_ = false;
  std::unique_ptr<Converter> converter_;  // made at the first input, for a rate it can take
  std::vector<float> pending_;            // less than one chunk
  std::vector<float> out_;
};

}  // namespace kelvanto::transcriber
