/*
 * Creates the model folder settings, the Whisper provider and the provider registry, and places
 * them in the app state. Parakeet joins the registry only if its factory returns a provider.
 */
#include "kelvanto/app/transcription/transcription_setup.hpp"

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/transcriber/parakeet_provider.hpp"

namespace kelvanto::app {

// Gives no path when the shell has no resource folder; whether "models" exists inside it is not
// checked.
std::optional<std::filesystem::path> shell_resources_models_dir(const shell::AppHandle& app) {
  const auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "models";
}

void setup_transcription(AppState& state, std::optional<std::filesystem::path> resources_models_dir) {
  auto dirs = transcriber::ModelDirs{state.app_data_dir / "models", std::move(resources_models_dir)};
  // This copy must come before the next line, which moves `dirs` away.
  state.model_dirs = std::make_shared<const transcriber::ModelDirs>(dirs);
  state.whisper_provider = std::make_shared<transcriber::WhisperProvider>(std::move(dirs));
  auto registry = std::make_shared<transcriber::ProviderRegistry>(state.whisper_provider);
  if (auto fast = transcriber::make_parakeet_provider(state.whisper_provider, state.app_data_dir)) {
    registry->append(std::move(fast));
    base::log::info("kelvanto_lib", "transcription: Parakeet (fast-English) engine registered");
  }
  state.provider_registry = std::move(registry);
}

}  // namespace kelvanto::app
