#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

// One look at a resident engine, given the registered state.
using ReaperPass = std::function<void(AppState&)>;

// Starts the detached thread `name`, which sleeps `interval` and then runs `pass`, over and over
// until the application or its state is gone. It holds the application only for one pass.
// Fails with the system's reason when the thread cannot be started.
std::expected<void, std::string> spawn_idle_reaper(const shell::AppHandle& app, std::string name,
                                                   std::chrono::milliseconds interval, ReaperPass pass);

}  // namespace kelvanto::app
