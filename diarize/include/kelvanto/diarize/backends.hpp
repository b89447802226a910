#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/diarize/error.hpp"
#include "kelvanto/platform/cpu_usage.hpp"

namespace kelvanto::diarize {

// Class scores of one window: `frames` rows of `classes` values.
struct SegmentationScores {
  std::size_t frames = 0;
  std::size_t classes = 0;
  std::vector<float> values;
};

// The loaded segmentation model; `run` is called from several threads at once.
class SegmentationModel {
 public:
  virtual ~SegmentationModel() = default;
  // `window` holds exactly 160,000 samples. The error names the failed step.
  virtual std::expected<SegmentationScores, std::string> run(std::span<const float> window) const = 0;
};

// One speaker-embedding extractor; one thread at a time.
class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  virtual std::size_t dim() const = 0;
  virtual std::expected<std::vector<float>, std::string> compute(std::span<const float> samples) = 0;
};

// What an engine is built from; tests replace the pieces.
struct DiarizeBackends {
  std::function<std::expected<std::unique_ptr<SegmentationModel>, DiarizeError>(const std::filesystem::path&)>
      load_segmentation;
  std::function<std::expected<std::unique_ptr<EmbeddingExtractor>, std::string>(
      const std::string& model, const std::optional<std::string>& provider)>
      new_extractor;
  std::function<std::uint32_t()> processors;
  std::function<std::unique_ptr<platform::CpuUsage>()> cpu_usage;
};

// ONNX Runtime, sherpa-onnx, the online processors and procfs (or KELVANTO_TEST_CPU_LOAD).
DiarizeBackends real_diarize_backends();

}  // namespace kelvanto::diarize
