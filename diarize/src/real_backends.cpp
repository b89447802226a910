/*
 * Supplies the working parts of the diarizer: an ONNX segmentation model, a speaker embedding
 * extractor and processor statistics, bundled as callbacks in DiarizeBackends. Loading opens the
 * model file twice, first to check its input and learn which dimensions are free, then optimised
 * with those fixed to one window. The loaded model turns a window of samples into a table of
 * scores by frame and class.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvanto/diarize/backends.hpp"
#include "kelvanto/diarize/types.hpp"
#include "kelvanto/platform/onnx_session.hpp"
#include "kelvanto/platform/process_stats.hpp"
#include "kelvanto/platform/speaker_embedding_extractor.hpp"

namespace kelvanto::diarize {

namespace {

const std::int64_t kInputShape[] = {1, 1, static_cast<std::int64_t>(kWindowSamples)};

class OnnxSegmentationModel final : public SegmentationModel {
 public:
  explicit OnnxSegmentationModel(platform::OnnxSession session) : session_(std::move(session)) {}

  std::expected<SegmentationScores, std::string> run(std::span<const float> window) const override {
    auto y = session_.run(window, kInputShape);
    if (!y) return std::unexpected(y.error());
    // [batch, frames, classes, …]: the first batch entry, each class its first value.
    const auto& dims = y->shape;
    // The shape must agree with the number of values, because the indexing below relies on it. A
    // negative size clears fits and enters the product as 0, so that it does not wrap to a huge
    // unsigned number.
    bool fits = dims.size() >= 3;
    std::uint64_t product = 1;
    for (auto d : dims) {
      fits = fits && d >= 0;
      product *= static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0));
    }
    if (!fits || product != y->values.size()) {
      return std::unexpected(
          fmt::format("convert output: segmentation output of shape [{}] is not [batch, frames, "
                      "classes]",
                      fmt::join(dims, ", ")));
    }
    SegmentationScores scores;
    scores.frames = static_cast<std::size_t>(dims[1]);
    scores.classes = static_cast<std::size_t>(dims[2]);
    // Values lie in row-major order, so dimensions after the classes give each class a run of
    // inner values, of which the first is taken. For shape [1, 5, 7, 2], inner is 2, and frame 1,
    // class 3 reads value (7 + 3) * 2 = 20.
    std::size_t inner = 1;
    for (std::size_t i = 3; i < dims.size(); ++i) inner *= static_cast<std::size_t>(dims[i]);
    scores.values.resize(scores.frames * scores.classes);
    for (std::size_t f = 0; f < scores.frames; ++f) {
      for (std::size_t c = 0; c < scores.classes; ++c) {
        scores.values[f * scores.classes + c] = y->values[(f * scores.classes + c) * inner];
      }
    }
    return scores;
  }

 private:
  platform::OnnxSession session_;
};

class SherpaExtractor final : public EmbeddingExtractor {
 public:
  explicit SherpaExtractor(std::unique_ptr<platform::SpeakerEmbeddingExtractor> inner)
      : inner_(std::move(inner)) {}
  std::size_t dim() const override { return static_cast<std::size_t>(inner_->dim()); }
  std::expected<std::vector<float>, std::string> compute(std::span<const float> samples) override {
    // The rate is fixed here, so the samples must already be at kSampleRate.
    return inner_->compute(samples, static_cast<std::int32_t>(kSampleRate));
  }

 private:
  std::unique_ptr<platform::SpeakerEmbeddingExtractor> inner_;
};

std::expected<std::unique_ptr<SegmentationModel>, DiarizeError> load_onnx_segmentation(
    const std::filesystem::path& path) {
  // This session only serves to read the declared input; optimising waits until the free
  // dimensions have their sizes.
  auto parsed = platform::OnnxSession::open(path, {.optimize = false});
  if (!parsed) return std::unexpected(DiarizeError::diarize("load segmentation model: " + parsed.error()));
  // The input must take one 10-second window: a float tensor of rank 3 whose fixed dimensions
  // agree with [1, 1, 160000]; its free dimensions are fixed to that before optimising.
  const auto& inputs = parsed->inputs();
  std::vector<std::pair<std::string, std::int64_t>> fixed;
  // The empty test comes first, since front() on an empty list is undefined.
  const bool usable = !inputs.empty() && inputs.front().is_tensor && inputs.front().is_float &&
                      inputs.front().dims.size() == 3;
  if (!usable) {
    return std::unexpected(DiarizeError::diarize(
        "set input fact: input 0 of the segmentation model is not a float tensor of rank 3"));
  }
  const auto& input = inputs.front();
  for (std::size_t i = 0; i < 3; ++i) {
    // A negative size marks a free dimension. It is fixed by name, so one without a name cannot be
    // passed on. An input of [batch, 1, 160000] with batch free yields the single pair (batch, 1).
    if (input.dims[i] < 0) {
      if (input.dim_names[i].empty()) {
        return std::unexpected(DiarizeError::diarize(
            fmt::format("set input fact: dimension {} of input 0 is free and has no name", i)));
      }
      fixed.emplace_back(input.dim_names[i], kInputShape[i]);
    } else if (input.dims[i] != kInputShape[i]) {
      return std::unexpected(DiarizeError::diarize(
          fmt::format("set input fact: input 0 has shape [{}], which does not take [1, 1, 160000]",
                      fmt::join(input.dims, ", "))));
    }
  }
  auto optimized = platform::OnnxSession::open(path, {.optimize = true, .fixed_dimensions = fixed});
  if (!optimized)
    return std::unexpected(DiarizeError::diarize("optimise segmentation model: " + optimized.error()));
  if (optimized->outputs().empty() || !optimized->outputs().front().is_tensor) {
    return std::unexpected(
        DiarizeError::diarize("make segmentation model runnable: the model has no tensor output"));
  }
  return std::make_unique<OnnxSegmentationModel>(std::move(*optimized));
}

}  // namespace

DiarizeBackends real_diarize_backends() {
  DiarizeBackends backends;
  backends.load_segmentation = load_onnx_segmentation;
  // Each call builds a separate extractor, set to one thread. A failure is passed on as plain
  // text, unlike the DiarizeError of the segmentation loader.
  backends.new_extractor = [](const std::string& model, const std::optional<std::string>& provider)
      -> std::expected<std::unique_ptr<EmbeddingExtractor>, std::string> {
    auto extractor = platform::SpeakerEmbeddingExtractor::create(
        {.model = model, .num_threads = 1, .debug = false, .provider = provider});
    if (!extractor) return std::unexpected(extractor.error());
    return std::make_unique<SherpaExtractor>(std::move(*extractor));
  };
  backends.processors = [] { return platform::logical_processor_count(); };
  backends.cpu_usage = [] { return platform::make_cpu_usage(); };
  return backends;
}

}  // namespace kelvanto::diarize
