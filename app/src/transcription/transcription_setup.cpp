#include "kelvanto/app/transcription/transcription_setup.hpp"

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

std::optional<std::filesystem::path> shell_resources_models_dir(const shell::AppHandle& app) {
  const auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "models";
}

void setup_transcription(AppState& state, std::optional<std::filesystem::path> resources_models_dir) {
  auto dirs = transcriber::ModelDirs{state.app_data_dir / "models", std::move(resources_models_dir)};
  state.model_dirs = std::make_shared<const transcriber::ModelDirs>(dirs);
  state.whisper_provider = std::make_shared<transcriber::WhisperProvider>(std::move(dirs));
  state.provider_registry = std::make_shared<const transcriber::ProviderRegistry>(state.whisper_provider);
}

}  // namespace kelvanto::app
