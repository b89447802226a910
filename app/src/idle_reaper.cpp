/*
 * Runs a given pass over the application state at a fixed interval on a detached, named thread.
 * The thread holds only a weak handle and ends by itself once the app or its state is gone.
 */
#include "kelvanto/app/idle_reaper.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {
namespace {

void reaper_loop(const shell::WeakAppHandle& app, const std::string& name, std::chrono::milliseconds interval,
                 const ReaperPass& pass) {
  base::set_current_thread_name(name);
  while (true) {
    std::this_thread::sleep_for(interval);
    // Locked after the sleep and released each round, so the waiting thread does not keep the app
    // alive.
    const auto handle = app.lock();
    if (!handle) return;
    const auto state = handle->try_state<AppState>();
    if (!state) return;
    pass(*state);
  }
}

}  // namespace

std::expected<void, std::string> spawn_idle_reaper(const shell::AppHandle& app, std::string name,
                                                   std::chrono::milliseconds interval, ReaperPass pass) {
  try {
    std::thread(reaper_loop, app.weak(), std::move(name), interval, std::move(pass)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kelvanto::app
