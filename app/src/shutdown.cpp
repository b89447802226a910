/*
 * Stops background threads and engines in a set order, then asks the shell to exit with code 0.
 * Two quit routes differ in which threads they join first and then share the same engine shutdown.
 */
#include "kelvanto/app/shutdown.hpp"

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/recording/exit_stop.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {

void shutdown_resident_engines(const shell::AppHandle& app) {
  const auto state = app.try_state<AppState>();
  if (!state) return;
  // Recording is stopped first, while the engines released below are still there.
  stop_recording_for_exit(*state);
  if (state->diarizer) state->diarizer->release();
  stop_summarizer_lanes(*state);
  if (state->whisper_provider && state->whisper_provider->unload_resident_whisper()) {
    base::log::info("kelvanto_lib", "shutdown: unloaded resident whisper model before exit (KVT-2616)");
  }
}

void quit_application(const shell::AppHandle& app) {
  // Without state there is nothing to join, but the exit request still goes out.
  if (const auto state = app.try_state<AppState>()) {
    state->detection_handle->thread.stop_and_join();
    state->metrics_handle->thread.stop_and_join();
  }
  shutdown_resident_engines(app);
  app.request_exit(0);
}

void quit_from_tray(const shell::AppHandle& app, DetectionHandle& detection) {
  detection.thread.stop_and_join();
  shutdown_resident_engines(app);
  app.request_exit(0);
}

}  // namespace kelvanto::app
