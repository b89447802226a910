#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/transcriber/provider.hpp"

namespace kelvanto::transcriber {

inline constexpr std::string_view kLocalWhisperId = "local-whisper";

// The providers of this run, fixed at start-up and read without a lock. The first entry is always
// the "local-whisper" provider.
class ProviderRegistry {
 public:
  explicit ProviderRegistry(std::shared_ptr<TranscriptionProvider> local_whisper);

  void append(std::shared_ptr<TranscriptionProvider> provider);
  const std::vector<std::shared_ptr<TranscriptionProvider>>& providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<TranscriptionProvider>> providers_;
};

struct FoundProvider {
  std::shared_ptr<TranscriptionProvider> provider;
  bool fell_back = false;  // the id is not registered: the local provider stands in
};

// Exact byte match of the id; an unknown id gives the local provider with `fell_back` set.
FoundProvider find_provider(const ProviderRegistry& registry, std::string_view id);

// A copy of the provider's stored configuration, empty when there is none.
ProviderConfig provider_config(const std::map<std::string, ProviderConfig>& configs, std::string_view id);

}  // namespace kelvanto::transcriber
