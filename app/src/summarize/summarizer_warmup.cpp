/*
 * Loads the summariser model ahead of its first use and stops the summariser's lanes and preload
 * thread. Preloading needs an installed companion program and a downloaded model; it starts the
 * companion, sends it a warm-up request and stores it in the summary lane only if that succeeds.
 * Failures are logged and not returned.
 */
#include "kelvanto/app/summarize/summarizer_warmup.hpp"

#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/memory_info.hpp"
#include "kelvanto/summarize/model_catalog.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

}  // namespace

summarize::EnvPairs summarizer_child_env(const AppState& state) {
  const auto settings = state.settings_store->snapshot();
  // A process gets its environment when it starts, so a changed idle timeout reaches only
  // companions spawned afterwards.
  return summarize::resident_child_env(settings.summarizer_idle_timeout_secs, platform::total_memory_bytes());
}

void preload_summariser(AppState& state) {
  const auto sidecar_path = summarize::locate_summarizer_sidecar();
  if (!sidecar_path) {
    base::log::info(kTarget, "preload: summariser sidecar not installed; skipping summariser preload");
    return;
  }
  const auto model = state.summarize_models_dir
                         ? summarize::resolve_summarizer_model_path(*state.summarize_models_dir)
                         : std::nullopt;
  if (!model) {
    base::log::info(kTarget, "preload: summariser model not downloaded; skipping summariser preload");
    return;
  }
  auto& lane = state.summary_lane;
  // Held through both the spawn and the warm-up, so another user of this mutex waits for the
  // outcome instead of starting a second companion.
  std::lock_guard lock(lane.mutex);
  // A companion already in the lane is kept, which makes repeated preloads harmless.
  if (lane.sidecar) return;
  auto sidecar = lane.spawn(*sidecar_path, summarizer_child_env(state));
  if (!sidecar) {
    base::log::warn(kTarget, "preload: resident summariser unavailable ({}); will lazy-load / one-shot on first analyze",
                    sidecar.error());
    return;
  }
  summarize::SummaryRequest request;
  request.model_path = *model;
  // Only the model path is filled in and progress is ignored: the call is made for the model load
  // it causes, and its reply is not used.
  if (auto warmed = summarize::resident_summariser_call(*sidecar, request, [](std::uint64_t, std::uint64_t) {});
      !warmed) {
    // The companion goes with `sidecar`: it never enters the lane.
    base::log::warn(kTarget, "preload: summariser warmup failed ({}); will lazy-load / one-shot on first analyze",
                    warmed.error());
    return;
  }
  base::log::info(kTarget, "preload: resident summariser daemon warm (model loaded)");
  lane.sidecar = std::move(*sidecar);
}

void summary_prewarm_worker(const shell::AppHandle& app) {
  if (const auto state = app.try_state<AppState>()) preload_summariser(*state);
}

void stop_summarizer_lanes(AppState& state) {
  state.summary_lane.shut_down();
  state.chat_lane.shut_down();
  state.preload_thread.stop_and_join();
}

}  // namespace kelvanto::app
