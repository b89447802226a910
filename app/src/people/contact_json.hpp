#pragma once

// The contact as the user interface receives it: the contact commands' replies, the assistant's
// undo reply. Keys come in one fixed order; absent optional fields are left out.

#include <nlohmann/json.hpp>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/contacts.hpp"

namespace kelvanto::app::people {

nlohmann::ordered_json serialize_contact(const vault::Contact& contact);

// A header value as JSON: mappings keep their order, scalars their resolved type.
nlohmann::ordered_json yaml_value_json(const base::yaml::Node& value);

}  // namespace kelvanto::app::people
