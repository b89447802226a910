#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvanto/app/command_table.hpp"
#include "kelvanto/transcriber/provider.hpp"

namespace kelvanto::app {

// One entry of list_transcription_providers, keys in the settings view's order.
nlohmann::ordered_json provider_info_json(const transcriber::TranscriptionProvider& provider,
                                          const transcriber::ProviderConfig& config);

// list_transcription_providers, set_transcription_provider, set_transcription_provider_config.
std::expected<void, std::string> add_transcription_provider_commands(CommandTable& table);

}  // namespace kelvanto::app
