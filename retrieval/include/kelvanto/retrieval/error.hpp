#pragma once

#include <string>
#include <string_view>

namespace kelvanto::retrieval {

// Failures of the assistant's contact write-back; `message` is the text the user interface shows.
struct RetrievalError {
  enum class Kind {
    invalid_slug,        // "invalid contact slug {} (expected lowercase letters, digits, and hyphens)"
    field_not_writable,  // "field "{}" is not writable[; allowed: {}]"
    invalid_value,       // the value rules' messages
    contact_missing,     // "no contact with slug "{}""
    contact_gone,        // "contact missing after undo"
    vault,               // the vault's own text
    audit,               // the operating system's text
  };

  Kind kind;
  std::string message;

  static RetrievalError invalid_slug(std::string_view slug);
  static RetrievalError contact_missing(std::string_view slug);

  friend bool operator==(const RetrievalError&, const RetrievalError&) = default;
};

}  // namespace kelvanto::retrieval
