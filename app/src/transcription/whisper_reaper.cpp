/*
 * Unloads the resident transcription model once it has gone unused for the configured time.
 * start_whisper_reaper reads that time and spawns a periodic check, which runs
 * whisper_reaper_pass. A pass gives up while a live transcription or draft is active, while the
 * model's slot is held or empty, or while the last use is too recent.
 */
#include "kelvanto/app/transcription/whisper_reaper.hpp"

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/idle_reaper.hpp"
#include "kelvanto/app/idle_time.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Each slot is locked only for its read, never both at once.
bool recording_active(AppState& state) {
  {
    std::lock_guard lock(state.live_transcription.mutex);
    if (state.live_transcription.value) return true;
  }
  std::lock_guard lock(state.active_draft->mutex);
  return state.active_draft->value.has_value();
}

}  // namespace

bool whisper_reaper_pass(AppState& state, std::uint64_t idle_secs) {
  if (!state.whisper_provider) return false;
  // Read before the slot is tried, so the recording locks are not taken while the slot is held.
  const bool recording = recording_active(state);
  auto& resident = state.whisper_provider->resident();
  {
    // A slot someone holds is in use right now, which is anything but idle.
    const auto slot = resident.try_lock();
    if (!slot || slot->empty()) return false;
  }
  const auto last_use = resident.last_use();
  // Without a recorded use there is no moment to measure idleness from, so the model stays.
  if (!last_use || recording) return false;
  // An age exactly equal to the limit already counts as idle.
  if (resident.now() - *last_use < idle_duration(idle_secs)) return false;
  if (!state.whisper_provider->unload_resident_whisper()) return false;
  base::log::info(
      kTarget,
      "transcription: idle timeout reached; unloaded the resident transcription model (reloads on next "
      "transcription)");
  return true;
}

void start_whisper_reaper(const shell::AppHandle& app) {
  const auto idle = idle_time_from_env(kWhisperIdleVariable);
  // Zero switches the feature off rather than asking for an immediate unload, so no thread starts.
  if (idle == 0) {
    base::log::info(
        kTarget,
        "transcription: idle-unload disabled; the resident transcription model stays warm for the session");
    return;
  }
  auto spawned = spawn_idle_reaper(app, "whisper-reaper", reaper_check_interval(idle),
                                   [idle](AppState& state) { whisper_reaper_pass(state, idle); });
  if (!spawned)
    base::log::warn(kTarget, "transcription: could not spawn idle reaper ({}); model stays warm",
                    spawned.error());
}

}  // namespace kelvanto::app
