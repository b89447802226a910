/*
 * Builds two slug errors, each pairing a kind with a readable message; a malformed slug goes
 * through debug_quoted because it may hold unexpected characters, while a missing one is printed
 * as given.
 */
#include "kelvanto/retrieval/error.hpp"

#include <fmt/format.h>

#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::retrieval {

RetrievalError RetrievalError::invalid_slug(std::string_view slug) {
  return {Kind::invalid_slug,
          fmt::format("invalid contact slug {} (expected lowercase letters, digits, and hyphens)",
                      base::debug_quoted(slug))};
}

RetrievalError RetrievalError::contact_missing(std::string_view slug) {
  return {Kind::contact_missing, fmt::format("no contact with slug \"{}\"", slug)};
}

}  // namespace kelvanto::retrieval
