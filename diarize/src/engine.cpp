/*
 * Builds the ONNX diarizer and runs its pipeline from samples to speaker turns. create loads the
 * segmentation model, fills a pool of embedding extractors and picks a clusterer. diarize_source
 * then segments the audio, masks overlapped frames, embeds the speech and, if the clusterer's
 * memory need fits the budget, reconstructs the turns. Each stage needs the result of the one
 * before, and the first error ends the run.
 */
#include <fmt/format.h>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/diarize/hdbscan.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"

namespace kelvanto::diarize {

// A given speaker count overrides cluster_method. Without one, Plda needs a loaded model; if there
// is none, a warning is logged and the choice falls through to agglomerative clustering by
// threshold, as for Agglomerative itself.
std::unique_ptr<Clusterer> make_clusterer(const DiarizeConfig& config) {
  if (config.num_speakers) {
    return std::make_unique<AgglomerativeClusterer>(ClusterCount{*config.num_speakers}, Linkage::Complete);
  }
  switch (config.cluster_method) {
    case ClusterMethod::Agglomerative:
      break;
    case ClusterMethod::Hdbscan:
      return std::make_unique<HdbscanClusterer>(2, 1);
    case ClusterMethod::Plda:
      if (config.plda_model) return std::make_unique<PldaClusterer>(*config.plda_model, 0.0);
      base::log::warn(kEngineLogTarget,
                      "diarize: ClusterMethod::Plda selected but no plda_model loaded; falling back to "
                      "Agglomerative({})",
                      base::json::format_f32(config.cluster_threshold));
      break;
  }
  return std::make_unique<AgglomerativeClusterer>(DistanceThreshold{config.cluster_threshold},
                                                  Linkage::Complete);
}

// Fills the engine step by step and hands it out only at the end, so a failed load never exposes a
// half-built one.
std::expected<std::unique_ptr<OnnxDiarizer>, DiarizeError> OnnxDiarizer::create(
    const DiarizeModelPaths& paths, const DiarizeConfig& config, const DiarizeBackends& backends) {
  std::unique_ptr<OnnxDiarizer> engine(new OnnxDiarizer());
  auto model = backends.load_segmentation(paths.segmentation);
  if (!model) return std::unexpected(model.error());
  engine->segmentation_model_ = std::move(*model);

  const std::string embedding_path = paths.embedding.string();
  // The path is handed to the extractor factory as a string, so one that is not UTF-8 is refused
  // before any extractor is made.
  if (!base::unicode::is_valid_utf8(embedding_path)) {
    return std::unexpected(DiarizeError::model_not_found("non-utf8 embedding path"));
  }
  // Each slot owns its own extractor, so the pool size sets both the memory taken by extractors
  // and how many embeddings can run at once.
  const std::uint32_t pool = embed_pool_size(backends.processors(), diarize_thread_cap());
  for (std::uint32_t i = 0; i < pool; ++i) {
    auto extractor = backends.new_extractor(embedding_path, config.provider);
    // Slots made so far go with the engine.
    if (!extractor)
      return std::unexpected(DiarizeError::diarize("init embedding extractor: " + extractor.error()));
    auto slot = std::make_unique<ExtractorSlot>();
    // Read before the move on the next line, after which *extractor no longer holds the extractor.
    slot->dim = (*extractor)->dim();
    slot->extractor = std::move(*extractor);
    engine->extractor_slots_.push_back(std::move(slot));
  }
  // Set before the log line below, which divides it by 16000 samples per second to print the hop
  // in seconds.
  engine->hop_samples_ = hop_samples_for(config.seg_hop_secs);
  base::log::info(kEngineLogTarget,
                  "diarize: onnx init (provider={}, cluster_threshold={}, min_duration_on={}, embed_pool={}, "
                  "seg_hop_s={:.2f})",
                  config.provider.value_or("<default>"), base::json::format_f32(config.cluster_threshold),
                  config.min_duration_on, pool, static_cast<double>(engine->hop_samples_) / 16000.0);
  engine->clusterer_ = make_clusterer(config);
  engine->powerset_ = make_powerset();
  engine->min_duration_on_ = config.min_duration_on;
  engine->min_duration_off_ = 0.0f;
  engine->center_embeddings_ = config.center_embeddings;
  engine->processors_ = backends.processors;
  engine->cpu_usage_ = backends.cpu_usage;
  return engine;
}

// Asks the clusterer for its estimate before any clustering starts, since pairwise distances grow
// with the square of the count. With HdbscanClusterer, 10000 embeddings need 201260000 bytes,
// which the shift by 20 would print as 191 MiB.
std::expected<void, DiarizeError> OnnxDiarizer::check_cluster_budget(std::size_t embedding_count) const {
  const std::uint64_t need = clusterer_->working_bytes(embedding_count);
  if (need <= kClusterMemoryBudget) return {};
  return std::unexpected(DiarizeError::diarize(fmt::format(
      "recording too long to cluster: {} speech segments would need {} MiB, more than the {} MiB allowed",
      embedding_count, need >> 20, kClusterMemoryBudget >> 20)));
}

// Default for engines that work on a span: it reads the whole source into memory and holds it in a
// local while diarize runs. OnnxDiarizer goes the other way, with diarize wrapping its span as a
// source.
std::expected<DiarizationResult, DiarizeError> Diarizer::diarize_source(const base::SampleSource& samples,
                                                                        DiarizeProgress progress) {
  const auto whole = samples.slice(0, samples.size());
  return diarize(whole, std::move(progress));
}

std::expected<DiarizationResult, DiarizeError> OnnxDiarizer::diarize(std::span<const float> samples,
                                                                     DiarizeProgress progress) {
  return diarize_source(base::SpanSource(samples), std::move(progress));
}

std::expected<DiarizationResult, DiarizeError> OnnxDiarizer::diarize_source(const base::SampleSource& samples,
                                                                            DiarizeProgress progress) {
  // Empty input is a success without turns, and it reports no progress.
  if (samples.size() == 0) return DiarizationResult{};
  auto segmentation = segment(samples, progress);
  if (!segmentation) return std::unexpected(segmentation.error());
  if (progress) progress(40, 100);
  // Both versions are passed on: the masked windows supply clean speech, and the raw ones serve
  // speakers with too little of it.
  const auto masked = mask_overlapped_frames(segmentation->windows);
  auto segments = embed_segments(samples, segmentation->windows, masked, progress);
  if (!segments) return std::unexpected(segments.error());
  if (progress) progress(90, 100);
  // No usable speech is also a success. Returning here keeps an empty set away from the clusterer
  // and still brings progress to 100.
  if (segments->embeddings.empty()) {
    if (progress) progress(100, 100);
    return DiarizationResult{};
  }
  // Must come before reconstruct_turns, so that a recording over the budget fails with a clear
  // message before that work begins.
  if (auto fits = check_cluster_budget(segments->embeddings.size()); !fits)
    return std::unexpected(fits.error());
  auto turns = reconstruct_turns(samples.size(), segmentation->windows, *segments);
  if (progress) progress(100, 100);
  return turns;
}

}  // namespace kelvanto::diarize
