/*
 * Registers the model commands of all six families through one entry point, and holds the settings
 * update and path claiming that the families share.
 */
#include "kelvanto/app/models/model_commands.hpp"

#include "model_families.hpp"

namespace kelvanto::app {

namespace models {

// The change runs inside the store's update, so callers should keep it to plain field assignments.
CommandReply update_settings(AppState& state, const std::function<void(settings::Settings&)>& change) {
  return settings::settings_reply(state.settings_store->update(change));
}

std::expected<Claims, std::string> claim_all(const std::vector<std::filesystem::path>& final_paths) {
  Claims claims;
  for (const auto& path : final_paths) {
    auto claim = platform::claim_download(path);
    // Returning here destroys the claims gathered so far, so a caller gets a claim on every path
    // or none.
    if (!claim) return std::unexpected(claim.error());
    claims.push_back(std::move(*claim));
  }
  return claims;
}

}  // namespace models

std::expected<void, std::string> add_model_commands(CommandTable& table) {
  for (auto add :
       {models::add_consent_commands, models::add_setup_commands, models::add_summarizer_commands,
        models::add_diarization_commands, models::add_speech_commands, models::add_semantic_commands}) {
    // The first family that fails ends registration, and its error goes to the caller unchanged.
    if (auto added = add(table); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
