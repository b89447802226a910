/*
 * Runs a sweep supplied by the caller over the app state on its own thread, and keeps that thread
 * in a mutex-guarded list in the state. Having no state counts as success; a thread that cannot
 * start comes back as error text.
 */
#include "kelvanto/app/startup_sweep.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

std::expected<void, std::string> start_startup_sweep(const shell::AppHandle& app,
                                                     std::function<void(AppState&)> sweep) {
  const auto state = app.try_state<AppState>();
  if (!state) return {};
  try {
    std::lock_guard lock(state->startup_sweeps.mutex);
    state->startup_sweeps.value.emplace_back().adopt(
        std::thread([&swept = *state, sweep = std::move(sweep)] { sweep(swept); }));
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kelvanto::app
