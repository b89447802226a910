#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/json_value.hpp"

namespace kelvanto::base::json {

struct ParseOptions {
  // Containers may nest this deep minus one; the container that reaches the limit fails
  // with "recursion limit exceeded".
  std::uint32_t max_depth = 128;
};

// Strict RFC 8259 reader: one value, surrounded only by white space. Strings must be valid
// UTF-8 (else "invalid unicode code point"); NUL and other control bytes are ordinary errors.
// Every error carries its line and column.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

}  // namespace kelvanto::base::json
