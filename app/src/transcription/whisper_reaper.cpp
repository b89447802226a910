#include "kelvanto/app/transcription/whisper_reaper.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/idle_time.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

bool recording_active(const AppState& state) {
  std::lock_guard lock(state.active_draft->mutex);
  return state.active_draft->value.has_value();
}

}  // namespace

bool whisper_reaper_pass(AppState& state, std::uint64_t idle_secs) {
  if (!state.whisper_provider) return false;
  const bool recording = recording_active(state);
  auto& resident = state.whisper_provider->resident();
  {
    // A slot someone holds is in use right now, which is anything but idle.
    const auto slot = resident.try_lock();
    if (!slot || slot->empty()) return false;
  }
  const auto last_use = resident.last_use();
  if (!last_use || recording) return false;
  if (resident.now() - *last_use < std::chrono::seconds(idle_secs)) return false;
  if (!state.whisper_provider->unload_resident_whisper()) return false;
  base::log::info(
      kTarget,
      "transcription: idle timeout reached; unloaded the resident transcription model (reloads on next "
      "transcription)");
  return true;
}

void whisper_reaper(const shell::WeakAppHandle& app, std::uint64_t idle_secs,
                    std::chrono::milliseconds interval) {
  base::set_current_thread_name("whisper-reaper");
  while (true) {
    std::this_thread::sleep_for(interval);
    const auto handle = app.lock();
    if (!handle) return;
    const auto state = handle->try_state<AppState>();
    if (!state) return;
    whisper_reaper_pass(*state, idle_secs);
  }
}

void start_whisper_reaper(const shell::AppHandle& app) {
  const auto idle = idle_time_from_env(kWhisperIdleVariable);
  if (idle == 0) {
    base::log::info(
        kTarget,
        "transcription: idle-unload disabled; the resident transcription model stays warm for the session");
    return;
  }
  try {
    std::thread(whisper_reaper, app.weak(), idle, reaper_check_interval(idle)).detach();
  } catch (const std::system_error& e) {
    base::log::warn(kTarget, "transcription: could not spawn idle reaper ({}); model stays warm", e.what());
  }
}

}  // namespace kelvanto::app
