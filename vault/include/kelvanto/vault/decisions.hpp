#pragma once

#include <optional>
#include <string>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::vault {

// One entry of a note header's `decisions` list: a plain text, or a mapping with `text` and
// optionally `status` and `owner`. Decisions carry no identifier of their own.
struct Decision {
  std::string text;                   // trimmed, never blank
  std::optional<std::string> status;  // as written ("agreed", "TBD"); nothing for a plain text
  std::optional<std::string> owner;   // trimmed, never blank

  // Nothing for an entry without a non-blank text, and for lists, numbers and other values.
  static std::optional<Decision> from_yaml(const base::yaml::Node& entry);

  friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace kelvanto::vault
