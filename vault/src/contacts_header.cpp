/*
 * Converts a contact's YAML header to a ContactFrontmatter and back. Parsing works from a field
 * table whose entries hold a key, whether it is required, and a decoder tied to a member of the
 * result; header.extra is passed along for keys outside the table. Rendering checks the extra
 * keys, writes the named fields in a fixed order without the unset ones, and appends the extras.
 */
#include <array>

#include "header_yaml.hpp"
#include "kelvanto/base/yaml_decode.hpp"
#include "kelvanto/vault/contacts.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

using header_yaml::decode_time;
using header_yaml::into;

// Has to stay in step with the field table in parse_contact_frontmatter and the add calls in
// render_contact_frontmatter.
constexpr std::string_view kNamedKeys[] = {"name",    "company",  "email",      "role",      "phone",
                                           "aliases", "voice_id", "created_at", "updated_at"};

yaml::Node text(std::string_view value) {
  return yaml::Node::string(std::string(value));
}

}  // namespace

std::expected<ContactFrontmatter, VaultError> parse_contact_frontmatter(std::string_view header_text) {
  auto root = yaml::parse(header_text);
  if (!root) return std::unexpected(VaultError::yaml(root.error()));
  ContactFrontmatter header;
  // The entries are tied to members of header, so header must be declared first and outlive the
  // table.
  const std::array fields = {
      yaml::Field{"name", true, into(header.name, yaml::decode_string)},
      yaml::Field{"company", false, into(header.company, yaml::decode_string)},
      yaml::Field{"email", false, into(header.email, yaml::decode_string)},
      yaml::Field{"role", false, into(header.role, yaml::decode_string)},
      yaml::Field{"phone", false, into(header.phone, yaml::decode_string)},
      yaml::Field{"aliases", false, into(header.aliases, yaml::decode_string_list)},
      yaml::Field{"voice_id", false, into(header.voice_id, yaml::decode_i64)},
      yaml::Field{"created_at", true, into(header.created_at, decode_time)},
      yaml::Field{"updated_at", true, into(header.updated_at, decode_time)},
  };
  if (auto ok = header_yaml::decode_header(*root, "ContactFrontmatter", fields, header.extra); !ok)
    return std::unexpected(VaultError::yaml(ok.error()));
  return header;
}

std::expected<std::string, VaultError> render_contact_frontmatter(const ContactFrontmatter& header) {
  // The extras are appended unfiltered further down, so a key that must not appear there has to be
  // stopped here.
  if (auto ok = header_yaml::check_extra(header.extra, kNamedKeys); !ok)
    return std::unexpected(VaultError::yaml(ok.error()));
  std::vector<yaml::Entry> entries;
  auto add = [&](std::string_view key, yaml::Node value) {
    entries.push_back({text(key), std::move(value)});
  };
  auto add_optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) add(key, text(*value));
  };
  add("name", text(header.name));
  add_optional("company", header.company);
  add_optional("email", header.email);
  add_optional("role", header.role);
  add_optional("phone", header.phone);
  // An empty list is left out of the file, which the parser accepts because aliases is not a
  // required key.
  if (!header.aliases.empty()) {
    std::vector<yaml::Node> aliases;
    for (const std::string& alias : header.aliases) aliases.push_back(text(alias));
    add("aliases", yaml::Node::sequence(std::move(aliases)));
  }
  if (header.voice_id) add("voice_id", yaml::Node::integer(*header.voice_id));
  add("created_at", yaml::Node::timestamp(base::format_rfc3339(header.created_at)));
  add("updated_at", yaml::Node::timestamp(base::format_rfc3339(header.updated_at)));
  // Extras come last in their stored order, so a header that is read and written again can have
  // its named keys moved to the front.
  entries.insert(entries.end(), header.extra.begin(), header.extra.end());
  auto yaml_text = yaml::emit(yaml::Node::mapping(std::move(entries)));
  if (!yaml_text) return std::unexpected(VaultError::yaml(yaml_text.error()));
  return std::move(*yaml_text);
}

}  // namespace kelvanto::vault
