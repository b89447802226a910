#include "kelvanto/app/recording/exit_stop.hpp"

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

void stop_live_consumers(AppState& state) {
  // The recorder is stopped, so nothing feeds the live workers any more: dropping their feeds
  // first closes them, and a worker waiting for audio sees that at once instead of at the end of
  // its wait.
  {
    std::lock_guard lock(state.recorder_slot->mutex);
    state.recorder_slot->value.set_live_sink(std::nullopt);
  }
  std::optional<LiveTranscriptionHandle> transcription;
  {
    std::lock_guard lock(state.live_transcription.mutex);
    transcription.swap(state.live_transcription.value);
  }
  // A live decode under way (seconds on a large model) is not waited for: the worker writes
  // nothing after the flag, and the transcription after the stop queues behind it for the model.
  std::optional<LiveThread> released;
  if (transcription) released = release_live_transcription_worker(std::move(*transcription));
  std::vector<LiveThread> earlier;
  {
    std::lock_guard lock(state.released_live_workers.mutex);
    earlier.swap(state.released_live_workers.value);
    if (released) state.released_live_workers.value.push_back(std::move(*released));
  }
  for (auto& worker : earlier) worker.join();
  std::optional<LiveDiarizeHandle> diarization;
  {
    std::lock_guard lock(state.live_diarization.mutex);
    diarization.swap(state.live_diarization.value);
  }
  if (diarization) stop_live_diarize_worker(std::move(*diarization));
}

void stop_recording_for_exit(AppState& state) {
  {
    std::lock_guard lock(state.recorder_slot->mutex);
    (void)state.recorder_slot->value.stop();
  }
  stop_live_consumers(state);
  std::vector<LiveThread> released;
  {
    std::lock_guard lock(state.released_live_workers.mutex);
    released.swap(state.released_live_workers.value);
  }
  for (auto& worker : released) worker.join();
}

}  // namespace kelvanto::app
