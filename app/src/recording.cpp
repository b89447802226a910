/*
 * Tells whether the recorder currently has a status, reading it under the slot's mutex.
 */
#include "kelvanto/app/recording.hpp"

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

bool recording_exists(const AppState& state) {
  std::lock_guard lock(state.recorder_slot->mutex);
  return state.recorder_slot->value.status().has_value();
}

}  // namespace kelvanto::app
