#pragma once

#include <filesystem>
#include <optional>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

// The bundled models folder: "models" in the program's resources folder, when it has one.
std::optional<std::filesystem::path> shell_resources_models_dir(const shell::AppHandle& app);

// Start-up: the model folders, the local whisper provider and the registry that starts with it, with
// the fast English provider after it when the companion program is found.
void setup_transcription(AppState& state, std::optional<std::filesystem::path> resources_models_dir);

}  // namespace kelvanto::app
