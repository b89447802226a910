#pragma once

#include <expected>
#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// The start-up hook, run once on the main thread when the shell's loop is ready: prepares the
// data folder, settings, vault, voice gallery and shared state, registers the state and fits the
// main window. Fails only with "cannot resolve app data dir: {}" or "open vault: {}".
std::expected<void, std::string> app_setup(const shell::AppHandle& app);

}  // namespace kelvanto::app
