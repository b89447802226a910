#include "kelvanto/app/recording.hpp"

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

bool recording_exists(const AppState& state) {
  std::lock_guard lock(state.recorder_slot->mutex);
  return state.recorder_slot->value.status().has_value();
}

std::expected<void, std::string> begin_capture(const shell::AppHandle&) {
  return std::unexpected("recording is not available in this build");
}

std::expected<void, std::string> finalize_capture(const shell::AppHandle&) {
  return std::unexpected("not capturing");
}

}  // namespace kelvanto::app
