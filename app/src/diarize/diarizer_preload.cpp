/*
 * Warms the resident diarizer ahead of its first use when both of its models are on disk, and
 * otherwise returns without an error to the caller.
 */
#include "kelvanto/app/diarize/diarizer_preload.hpp"

#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/config.hpp"
#include "kelvanto/diarize/model_files.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

}  // namespace

void preload_diarizer(AppState& state, const settings::Settings& settings) {
  if (!state.diarizer) return;
  const auto resolve =
      [&state](const diarize::DiarizeModelSpec& spec) -> std::optional<std::filesystem::path> {
    // An unset models directory gives the same empty result as a model that is not found, so the
    // check below covers both cases.
    if (!state.diarize_models_dir) return std::nullopt;
    return diarize::resolve_model_path(*state.diarize_models_dir, spec);
  };
  const auto segmentation = resolve(diarize::segmentation_model_spec());
  const auto embedding = resolve(diarize::embedding_model_spec());
  // The diarizer is warmed with the pair, so having only one of the two files also skips the
  // preload.
  if (!segmentation || !embedding) {
    base::log::info(kTarget, "preload: diarization models not downloaded; skipping diarizer preload");
    return;
  }
  const auto config = diarize::standard_diarize_config(settings.diarize_cluster_threshold);
  base::log::info(kTarget, "preload: warming resident diarizer at startup");
  // A failure is logged and goes no further, because the preload only saves time later.
  if (auto warmed = state.diarizer->warm({*segmentation, *embedding}, config); !warmed) {
    base::log::warn(kTarget, "preload: diarizer warm failed ({}); will lazy-load on first analyze",
                    warmed.error().message());
    return;
  }
  base::log::info(kTarget, "preload: resident diarizer warm");
}

}  // namespace kelvanto::app
