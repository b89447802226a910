#include "kelvanto/app/recording/exit_stop.hpp"

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

void stop_live_consumers(AppState& state) {
  std::optional<LiveTranscriptionHandle> transcription;
  {
    std::lock_guard lock(state.live_transcription.mutex);
    transcription.swap(state.live_transcription.value);
  }
  if (transcription) stop_live_transcription_worker(std::move(*transcription));
  std::optional<LiveDiarizeHandle> diarization;
  {
    std::lock_guard lock(state.live_diarization.mutex);
    diarization.swap(state.live_diarization.value);
  }
  if (diarization) stop_live_diarize_worker(std::move(*diarization));
  std::lock_guard lock(state.recorder_slot->mutex);
  state.recorder_slot->value.set_live_sink(std::nullopt);
}

void stop_recording_for_exit(AppState& state) {
  {
    std::lock_guard lock(state.recorder_slot->mutex);
    (void)state.recorder_slot->value.stop();
  }
  stop_live_consumers(state);
}

}  // namespace kelvanto::app
