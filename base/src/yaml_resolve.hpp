#pragma once

#include <string_view>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::base::yaml {

// Core-schema resolution of one scalar; the returned text views `text`.
Node::Value resolve_scalar(std::string_view text, ScalarStyle style, std::string_view tag);

// True when a plain scalar with this text would read as something other than a string under
// the core schema, the older YAML 1.1 rules or js-yaml's default schema (yes/no/on/off, +0x10,
// 1_000, 0b1, 1:30, dates and times, "=" and "<<").
bool plain_reads_as_non_string(std::string_view text);

// The tag as far as it tells values apart: core tags ("!!str", "!!int"…) only choose how a
// scalar resolves, so they count as no tag.
std::string_view distinguishing_tag(std::string_view tag);

}  // namespace kelvanto::base::yaml
