#pragma once

#include <expected>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/json_value.hpp"

namespace kelvanto::base::json {

// For files whose every key, known to the format or not, must be given once: the first repeated
// key anywhere in the document, as a "duplicate field" error.
std::expected<void, Error> refuse_repeated_keys(const Value& value);

}  // namespace kelvanto::base::json
