/*
 * Keeps transcription providers in insertion order, starting with the constructor's one, and looks
 * up a provider or its configuration by id.
 */
#include "kelvanto/transcriber/registry.hpp"

namespace kelvanto::transcriber {

ProviderRegistry::ProviderRegistry(std::shared_ptr<TranscriptionProvider> local_whisper) {
  providers_.push_back(std::move(local_whisper));
}

void ProviderRegistry::append(std::shared_ptr<TranscriptionProvider> provider) {
  providers_.push_back(std::move(provider));
}

FoundProvider find_provider(const ProviderRegistry& registry, std::string_view id) {
  for (const auto& provider : registry.providers()) {
    if (provider->id() == id) return {provider, false};
  }
  // An unknown id gets the provider stored first, and the flag tells the caller it is a fallback.
  return {registry.providers().front(), true};
}

ProviderConfig provider_config(const std::map<std::string, ProviderConfig>& configs, std::string_view id) {
  const auto found = configs.find(std::string(id));
  return found == configs.end() ? ProviderConfig{} : found->second;
}

}  // namespace kelvanto::transcriber
