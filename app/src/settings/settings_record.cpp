/*
 * Holds the spellings of the enum values that the settings file uses, a set of defaults built on
 * the member initialisers, and the rule for when a search opt-in counts.
 */
#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings {

std::string_view disclosure_name(Disclosure disclosure) {
  return disclosure == Disclosure::accepted ? "accepted" : "declined";
}

std::string_view agent_access_mode_name(AgentAccessMode mode) {
  return mode == AgentAccessMode::read_write ? "read_write" : "read_only";
}

// The reader starts from a plain Settings and not from here, so these values are not filled in for
// absent keys.
Settings default_settings() {
  Settings settings;
  settings.cluster_threshold_reset_v1 = true;
  settings.cluster_threshold_reset_v2 = true;
  settings.semantic_search_optin_reset_v1 = true;
  settings.model_default_migrated_v1 = true;
  settings.auto_attribution_enabled = true;
  return settings;
}

// Acceptance given for a different model does not count.
bool semantic_search_optin_covers_active_model(const Settings& settings) {
  return settings.semantic_search_optin == Disclosure::accepted && settings.semantic_search_optin_model &&
         *settings.semantic_search_optin_model == kActiveEmbeddingModel;
}

}  // namespace kelvanto::app::settings
