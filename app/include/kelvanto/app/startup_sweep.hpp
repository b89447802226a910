#pragma once

#include <expected>
#include <functional>
#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

// Runs `sweep` once on an unnamed thread with the registered state (not at all when there is
// none); the state waits for the thread before it goes. Fails with the system's reason when the
// thread cannot be started.
std::expected<void, std::string> start_startup_sweep(const shell::AppHandle& app,
                                                     std::function<void(AppState&)> sweep);

}  // namespace kelvanto::app
