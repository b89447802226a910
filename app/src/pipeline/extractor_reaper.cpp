/*
 * Unloads the resident embedding extractor once it has been idle for the time set in the
 * environment. The starter reads that time once and hands a named reaper a callback that runs a
 * single pass over the slot. With an idle time of zero, or when the reaper cannot be spawned, the
 * extractor stays loaded.
 */
#include "kelvanto/app/pipeline/extractor_reaper.hpp"

#include "kelvanto/app/idle_reaper.hpp"
#include "kelvanto/app/idle_time.hpp"
#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

}  // namespace

// The caller supplies the current time, and true means that this pass did release the extractor.
bool extractor_reaper_pass(ResidentExtractorSlot& slot, std::uint64_t idle_secs,
                           std::chrono::steady_clock::time_point now) {
  if (!release_idle_extractor(slot, idle_duration(idle_secs), now)) return false;
  base::log::info(
      kTarget,
      "voice-id: idle timeout reached; unloaded resident embedding extractor (will reload on next "
      "identified note)");
  return true;
}

void start_extractor_reaper(const shell::AppHandle& app) {
  const auto idle = idle_time_from_env(kVoiceIdIdleVariable);
  // Zero means never unload; going on would give the reaper a limit of no time at all.
  if (idle == 0) {
    base::log::info(kTarget, "voice-id: idle-unload disabled; resident extractor stays warm for the session");
    return;
  }
  auto spawned =
      spawn_idle_reaper(app, "voice-extractor-reaper", reaper_check_interval(idle), [idle](AppState& state) {
        extractor_reaper_pass(*state.resident_extractor, idle, std::chrono::steady_clock::now());
      });
  if (!spawned)
    base::log::warn(kTarget, "voice-id: could not spawn idle reaper ({}); extractor stays warm",
                    spawned.error());
}

}  // namespace kelvanto::app::pipeline
