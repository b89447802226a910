#pragma once

#include <mutex>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app::voices {

// Hands the message to the live diarization worker when one runs; a stopped worker loses it.
inline void send_to_live_worker(AppState& state, LiveSpeakerMessage message) {
  std::lock_guard lock(state.live_diarization.mutex);
  if (state.live_diarization.value && state.live_diarization.value->messages)
    (void)state.live_diarization.value->messages->send(std::move(message));
}

}  // namespace kelvanto::app::voices
