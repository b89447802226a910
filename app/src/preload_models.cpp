#include "kelvanto/app/preload_models.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/diarize/diarizer_preload.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/platform/memory_info.hpp"
#include "kelvanto/summarize/resident.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

void preload_resident_models(AppState& state) {
  const auto settings = state.settings_store->snapshot();
  const auto memory = platform::total_memory_bytes();
  // The setting is named even on a small machine: it is the reason the user can change.
  if (!settings.preload_models_at_startup) {
    base::log::info(kTarget, "preload: disabled by setting; models will lazy-load on first analyze");
    return;
  }
  if (summarize::is_small_machine(memory)) {
    base::log::info(kTarget,
                    "preload: skipped on low-RAM machine; models will lazy-load on first analyze (KVT-330)");
    return;
  }
  if (settings.diarization_enabled) preload_diarizer(state, settings);
  if (settings.summarization_enabled) preload_summariser(state);
}

}  // namespace

void start_preload_resident_models(AppState& state) {
  try {
    // The state waits for this thread before it lets any member go, so a reference is enough.
    state.preload_thread.adopt(std::thread([&state] {
      base::set_current_thread_name("preload-resident-models");
      preload_resident_models(state);
    }));
  } catch (const std::system_error& error) {
    base::log::warn(kTarget, "preload: could not start preload-resident-models ({})", error.code().message());
  }
}

}  // namespace kelvanto::app
