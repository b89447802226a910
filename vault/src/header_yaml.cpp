/*
 * Splits a header mapping into the fields its caller names and a list of extra entries, and checks
 * that list for clashing keys both on reading and before writing, reporting failures as YAML
 * errors.
 */
#include "header_yaml.hpp"

#include <string>

namespace kelvanto::vault::header_yaml {

namespace yaml = base::yaml;

std::expected<base::UtcInstant, yaml::Error> decode_time(const yaml::Node& node, const yaml::Path& path) {
  auto text = node.as_string();
  if (!text)
    return std::unexpected(yaml::invalid_type(node, "an RFC 3339 formatted date and time string", path));
  auto instant = base::parse_rfc3339(*text);
  if (!instant) {
    return std::unexpected(
        yaml::make_error(yaml::ErrorKind::custom, base::message(instant.error()), path, node.mark()));
  }
  return *instant;
}

std::expected<void, yaml::Error> decode_header(const yaml::Node& root, std::string_view struct_name,
                                               std::span<const yaml::Field> fields, ExtraMap& extra) {
  const yaml::Path top;
  auto keep_other = [&](const yaml::Entry& entry) -> std::expected<void, yaml::Error> {
    // Appends to what extra already holds, so earlier entries join the uniqueness check below.
    extra.push_back(entry);
    return {};
  };
  if (auto ok = yaml::decode_struct(root, struct_name, top, fields, keep_other); !ok) return ok;
  // The rebuilt mapping has no source position of its own, so it borrows root's.
  yaml::Node others = yaml::Node::mapping(extra);
  others.set_mark(root.mark());
  return yaml::check_unique_keys(others, top);
}

std::expected<void, yaml::Error> check_extra(const ExtraMap& extra,
                                             std::span<const std::string_view> named_keys) {
  for (const yaml::Entry& entry : extra) {
    const auto name = entry.key.as_string();
    for (std::string_view named : named_keys) {
      // A key that is not a string yields no name and matches nothing here; with "title" among
      // named_keys, an extra "title" fails.
      if (name == named) {
        return std::unexpected(yaml::make_error(yaml::ErrorKind::duplicate_entry,
                                                "duplicate entry with key \"" + std::string(named) + "\"",
                                                yaml::Path(), yaml::Mark()));
      }
    }
  }
  // Catches repeats among the extras themselves, which the loop above does not compare.
  return yaml::check_unique_keys(yaml::Node::mapping(extra), yaml::Path());
}

}  // namespace kelvanto::vault::header_yaml
