/*
 * Builds the JSON form of a contact: modelled header fields first, then the extra header entries,
 * then the body as notes. Extra values go through yaml_value_json, which walks sequences and
 * mappings recursively and turns each scalar into the JSON type it resolved to. The order in which
 * keys are inserted is the order the receiver sees, since ordered_json keeps it.
 */
#include "contact_json.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::app::people {
namespace {

using Json = nlohmann::ordered_json;
using base::yaml::Node;

// Header keys are texts in JSON; a boolean or number key is written as it reads in the file.
std::string key_text(const Node& key) {
  if (key.is_scalar()) return key.text();
  // A sequence or mapping used as a key becomes its YAML text; if that can't be emitted, the key
  // is empty.
  return base::yaml::emit(key).value_or(std::string{});
}

void put_optional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Json yaml_value_json(const Node& value) {
  if (value.is_sequence()) {
    Json out = Json::array();
    for (const auto& item : value.items()) out.push_back(yaml_value_json(item));
    return out;
  }
  if (value.is_mapping()) {
    Json out = Json::object();
    for (const auto& entry : value.entries()) out[key_text(entry.key)] = yaml_value_json(entry.value);
    return out;
  }
  const Node::Value scalar = value.value();
  if (const auto* flag = std::get_if<bool>(&scalar)) return *flag;
  if (const auto* n = std::get_if<std::int64_t>(&scalar)) return *n;
  if (const auto* n = std::get_if<std::uint64_t>(&scalar)) return *n;
  // JSON has no infinity or NaN, so such numbers become null.
  if (const auto* x = std::get_if<double>(&scalar)) return std::isfinite(*x) ? Json(*x) : Json(nullptr);
  if (const auto* text = std::get_if<std::string_view>(&scalar)) return std::string(*text);
  return nullptr;
}

Json serialize_contact(const vault::Contact& contact) {
  const vault::ContactFrontmatter& header = contact.frontmatter;
  Json out = Json::object();
  out["slug"] = contact.slug;
  out["name"] = header.name;
  put_optional(out, "company", header.company);
  put_optional(out, "email", header.email);
  put_optional(out, "role", header.role);
  put_optional(out, "phone", header.phone);
  if (!header.aliases.empty()) out["aliases"] = header.aliases;
  if (header.voice_id) out["voice_id"] = *header.voice_id;
  out["created_at"] = base::format_rfc3339(header.created_at);
  out["updated_at"] = base::format_rfc3339(header.updated_at);
  // The key notes is tested by name because it is written after this loop, so contains would not
  // find it yet. Of two extra entries with the same key text, the first stays.
  for (const auto& entry : header.extra) {
    const std::string key = key_text(entry.key);
    // A stored key named like a modelled one must not move or replace it.
    if (out.contains(key) || key == "notes") continue;
    out[key] = yaml_value_json(entry.value);
  }
  out["notes"] = contact.body;
  return out;
}

}  // namespace kelvanto::app::people
