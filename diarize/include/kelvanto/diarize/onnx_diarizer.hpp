#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/diarize/backends.hpp"
#include "kelvanto/diarize/clustering.hpp"
#include "kelvanto/diarize/config.hpp"
#include "kelvanto/diarize/error.hpp"
#include "kelvanto/diarize/types.hpp"

namespace kelvanto::diarize {

inline constexpr const char* kEngineLogTarget = "kelvanto_diarize::onnx_diarizer::inner";

// The most a clustering run may ask for; longer recordings fail instead of exhausting memory.
inline constexpr std::uint64_t kClusterMemoryBudget = std::uint64_t{4} << 30;

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  virtual std::expected<DiarizationResult, DiarizeError> diarize(std::span<const float> samples,
                                                                 DiarizeProgress progress) = 0;
  // The same over a lane read a window at a time; an engine that cannot stream reads it whole.
  virtual std::expected<DiarizationResult, DiarizeError> diarize_source(const base::SampleSource& samples,
                                                                        DiarizeProgress progress);
};

struct ExtractorSlot {
  std::mutex lock;
  bool poisoned = false;  // a holder failed while holding the lock
  std::unique_ptr<EmbeddingExtractor> extractor;
  std::size_t dim = 0;
};

using Powerset = std::array<std::array<bool, kLocalSpeakers>, 7>;

// Rows 0..6: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
Powerset make_powerset();

class OnnxDiarizer final : public Diarizer {
 public:
  static std::expected<std::unique_ptr<OnnxDiarizer>, DiarizeError> create(
      const DiarizeModelPaths& paths, const DiarizeConfig& config,
      const DiarizeBackends& backends = real_diarize_backends());

  std::expected<DiarizationResult, DiarizeError> diarize(std::span<const float> samples,
                                                         DiarizeProgress progress) override;
  // Holds one window per segmentation worker and one batch of speech records, never the lane.
  std::expected<DiarizationResult, DiarizeError> diarize_source(const base::SampleSource& samples,
                                                                DiarizeProgress progress) override;

  // The stages, in calling order; the progress callbacks are only called.
  std::expected<SegmentationOutput, DiarizeError> segment(std::span<const float> samples,
                                                          const DiarizeProgress& progress) const;
  std::expected<SegmentationOutput, DiarizeError> segment(const base::SampleSource& samples,
                                                          const DiarizeProgress& progress) const;
  std::expected<SegmentEmbeddings, DiarizeError> embed_segments(std::span<const float> samples,
                                                                const std::vector<WindowActivity>& windows,
                                                                const std::vector<WindowActivity>& masked,
                                                                const DiarizeProgress& progress) const;
  std::expected<SegmentEmbeddings, DiarizeError> embed_segments(const base::SampleSource& samples,
                                                                const std::vector<WindowActivity>& windows,
                                                                const std::vector<WindowActivity>& masked,
                                                                const DiarizeProgress& progress) const;
  DiarizationResult reconstruct_turns(std::uint64_t sample_count, const std::vector<WindowActivity>& windows,
                                      const SegmentEmbeddings& segments) const;

  // Fails when clustering `embedding_count` embeddings would need more than the budget.
  std::expected<void, DiarizeError> check_cluster_budget(std::size_t embedding_count) const;

  std::uint64_t hop_samples() const { return hop_samples_; }
  std::size_t embed_pool() const { return extractor_slots_.size(); }
  const Clusterer& clusterer() const { return *clusterer_; }
  float min_duration_on() const { return min_duration_on_; }

 private:
  OnnxDiarizer() = default;

  std::vector<std::unique_ptr<ExtractorSlot>> extractor_slots_;
  Powerset powerset_{};
  std::unique_ptr<SegmentationModel> segmentation_model_;
  std::unique_ptr<Clusterer> clusterer_;
  std::uint64_t hop_samples_ = 32000;
  float min_duration_on_ = 0.5f;
  float min_duration_off_ = 0.0f;
  bool center_embeddings_ = false;
  std::function<std::uint32_t()> processors_;
  std::function<std::unique_ptr<platform::CpuUsage>()> cpu_usage_;
};

// The clusterer a configuration asks for (a PLDA choice without a model falls back, with a warning).
std::unique_ptr<Clusterer> make_clusterer(const DiarizeConfig& config);

// One window through the model: its frames as activity bytes and as booleans.
std::expected<std::pair<WindowActivity, std::vector<std::array<bool, kLocalSpeakers>>>, DiarizeError>
run_segmentation_window(const SegmentationModel& model, const Powerset& powerset,
                        std::span<const float> window);

// Frames where two or more local speakers are active become silent.
std::vector<WindowActivity> mask_overlapped_frames(const std::vector<WindowActivity>& windows);

std::vector<float> l2_normalize(std::span<const float> v);

}  // namespace kelvanto::diarize
