#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// The application data folder: $XDG_DATA_HOME/<id>, else <home>/.local/share/<id>, the home
// folder from HOME or, without it, the user's account entry. Fails when there is no home folder.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// The start-up hook, run once on the main thread when the shell's loop is ready: prepares the
// data folder, settings, vault, voice gallery and shared state, registers the state and fits the
// main window. Fails only with "cannot resolve app data dir: {}" or "open vault: {}".
std::expected<void, std::string> app_setup(const shell::AppHandle& app);

}  // namespace kelvanto::app
