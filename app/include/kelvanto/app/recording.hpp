#pragma once

#include <expected>
#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

// The recording entry points that the tray, the settings setters and shutdown share. Whether a
// recording runs is the recorder's status; the start and stop commands are not wired yet: a start
// fails and a stop finds nothing to stop.
bool recording_exists(const AppState& state);
std::expected<void, std::string> begin_capture(const shell::AppHandle& app);
std::expected<void, std::string> finalize_capture(const shell::AppHandle& app);

}  // namespace kelvanto::app
