#pragma once

// Lenient readers of a note header's generated members: a member of an unexpected shape reads as
// an empty list, so one damaged member never hides the rest of the note.

#include <nlohmann/json.hpp>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::retrieval::tools {

// Each returns a JSON array; a missing member is nullptr.
nlohmann::json action_items_json(const base::yaml::Node* member);
nlohmann::json decisions_json(const base::yaml::Node* member);
nlohmann::json chapters_json(const base::yaml::Node* member);

// YAML to JSON, tags looked through; a mapping key that cannot be a JSON key is skipped.
nlohmann::json yaml_to_json(const base::yaml::Node& node);

}  // namespace kelvanto::retrieval::tools
