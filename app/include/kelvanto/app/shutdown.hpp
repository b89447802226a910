#pragma once

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {
struct DetectionHandle;
}

namespace kelvanto::app {

// Stops what must not outlive the process uncleanly. Safe to call any number of times, from any
// exit path, and before the application state exists (then it does nothing).
void shutdown_resident_engines(const shell::AppHandle& app);

// The quit command's sequence: stop and wait for the detection and metrics threads, shut the
// engines down, then ask the shell to exit with code 0.
void quit_application(const shell::AppHandle& app);

// The tray's quit: the same with only the detection thread stopped first.
void quit_from_tray(const shell::AppHandle& app, DetectionHandle& detection);

}  // namespace kelvanto::app
