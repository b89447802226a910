#pragma once

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "kelvanto/diarize/onnx_diarizer.hpp"

namespace kelvanto::diarize::testing {

// A window's frames carry their class as a sample value: class c is the value c / 10 at the
// frame's middle sample.
inline constexpr std::size_t kFakeFrames = 589;

inline float class_marker(int c) {
  return static_cast<float>(c) / 10.0f;
}

// Samples whose every frame decodes to `classes[f / frames_per_class]`-style runs: one class per
// stretch of samples.
inline std::vector<float> marked_samples(const std::vector<std::pair<int, std::size_t>>& runs) {
  std::vector<float> out;
  for (const auto& [c, n] : runs) out.insert(out.end(), n, class_marker(c));
  return out;
}

class FakeSegmentationModel final : public SegmentationModel {
 public:
  std::set<int> failing_windows;  // by call order
  mutable std::atomic<int> calls{0};
  std::size_t classes = 7;

  std::expected<SegmentationScores, std::string> run(std::span<const float> window) const override {
    const int call = calls++;
    if (failing_windows.count(call) != 0) return std::unexpected("run model: scripted failure");
    SegmentationScores scores{kFakeFrames, classes, std::vector<float>(kFakeFrames * classes, 0.0f)};
    for (std::size_t f = 0; f < kFakeFrames; ++f) {
      const float v = window[std::min<std::size_t>(f * 270 + 135, window.size() - 1)];
      const auto c = static_cast<std::size_t>(std::lround(v * 10.0f));
      if (c < classes) scores.values[f * classes + c] = 1.0f;
    }
    return scores;
  }
};

// An embedding pointing along the axis of the samples' marker value; NaN or failure on request.
class FakeExtractor final : public EmbeddingExtractor {
 public:
  explicit FakeExtractor(std::shared_ptr<std::atomic<int>> counter, std::set<int> failing = {},
                         std::set<int> nan = {})
      : counter_(std::move(counter)), failing_(std::move(failing)), nan_(std::move(nan)) {}
  std::size_t dim() const override { return 8; }
  std::expected<std::vector<float>, std::string> compute(std::span<const float> samples) override {
    const int call = (*counter_)++;
    if (failing_.count(call) != 0) return std::unexpected("no embedding computed");
    std::vector<float> v(8, 0.0f);
    double sum = 0;
    for (float x : samples) sum += x;
    const auto axis = static_cast<std::size_t>(std::lround(sum / samples.size() * 10.0)) % 8;
    v[axis] = 1.0f;
    if (nan_.count(call) != 0) v[0] = std::nanf("");
    return v;
  }

 private:
  std::shared_ptr<std::atomic<int>> counter_;
  std::set<int> failing_;
  std::set<int> nan_;
};

class FakeCpu final : public platform::CpuUsage {
 public:
  explicit FakeCpu(std::vector<double> values) : values_(std::move(values)) {}
  double read_percent() override {
    const double v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

struct FakeBackendsOptions {
  std::uint32_t processors = 4;
  std::set<int> failing_windows;
  std::set<int> failing_extractions;
  std::set<int> nan_extractions;
  std::vector<double> cpu = {0.0};
  std::size_t classes = 7;
};

inline DiarizeBackends fake_backends(FakeBackendsOptions options = {}) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  DiarizeBackends b;
  b.load_segmentation =
      [options](
          const std::filesystem::path&) -> std::expected<std::unique_ptr<SegmentationModel>, DiarizeError> {
    auto model = std::make_unique<FakeSegmentationModel>();
    model->failing_windows = options.failing_windows;
    model->classes = options.classes;
    return model;
  };
  b.new_extractor = [options, counter](const std::string&, const std::optional<std::string>&)
      -> std::expected<std::unique_ptr<EmbeddingExtractor>, std::string> {
    return std::make_unique<FakeExtractor>(counter, options.failing_extractions, options.nan_extractions);
  };
  b.processors = [p = options.processors] { return p; };
  b.cpu_usage = [cpu = options.cpu] { return std::make_unique<FakeCpu>(cpu); };
  return b;
}

}  // namespace kelvanto::diarize::testing
