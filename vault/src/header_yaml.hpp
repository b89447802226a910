#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml_decode.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// What the note and contact headers share when they are read and written.
namespace kelvanto::vault::header_yaml {

// A field decoder that stores what `decode` returns in `target`.
template <typename T, typename Decode>
auto into(T& target, Decode decode) {
  return [&target, decode](const base::yaml::Node& node,
                           const base::yaml::Path& path) -> std::expected<void, base::yaml::Error> {
    auto value = decode(node, path);
    if (!value) return std::unexpected(value.error());
    target = std::move(*value);
    return {};
  };
}

// An RFC 3339 date and time written as a string.
std::expected<base::UtcInstant, base::yaml::Error> decode_time(const base::yaml::Node& node,
                                                               const base::yaml::Path& path);

// Reads `root` as the struct `struct_name`, keeping every entry no field names in `extra`; a key
// repeated among those fails too.
std::expected<void, base::yaml::Error> decode_header(const base::yaml::Node& root,
                                                     std::string_view struct_name,
                                                     std::span<const base::yaml::Field> fields,
                                                     ExtraMap& extra);

// An extra key that repeats a named key or another extra key would make the written header
// unreadable, so it is refused before anything is written.
std::expected<void, base::yaml::Error> check_extra(const ExtraMap& extra,
                                                   std::span<const std::string_view> named_keys);

}  // namespace kelvanto::vault::header_yaml
