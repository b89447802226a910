/*
 * Gives JSON errors their wording and sorts them into groups. Syntax errors have a fixed text for
 * each code, while data errors carry a message built where the mismatch was found. The two
 * predicates pick out early end of input and data errors; the remaining syntax codes belong to
 * neither group.
 */
#include "kelvanto/base/json_error.hpp"

#include <fmt/format.h>

namespace kelvanto::base::json {

std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::eof_while_parsing_list:
      return "EOF while parsing a list";
    case ErrorCode::eof_while_parsing_object:
      return "EOF while parsing an object";
    case ErrorCode::eof_while_parsing_string:
      return "EOF while parsing a string";
    case ErrorCode::eof_while_parsing_value:
      return "EOF while parsing a value";
    case ErrorCode::expected_colon:
      return "expected `:`";
    case ErrorCode::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case ErrorCode::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case ErrorCode::expected_ident:
      return "expected ident";
    case ErrorCode::expected_value:
      return "expected value";
    case ErrorCode::invalid_escape:
      return "invalid escape";
    case ErrorCode::invalid_number:
      return "invalid number";
    case ErrorCode::number_out_of_range:
      return "number out of range";
    case ErrorCode::invalid_unicode_code_point:
      return "invalid unicode code point";
    case ErrorCode::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::key_must_be_a_string:
      return "key must be a string";
    case ErrorCode::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case ErrorCode::trailing_comma:
      return "trailing comma";
    case ErrorCode::trailing_characters:
      return "trailing characters";
    case ErrorCode::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case ErrorCode::recursion_limit_exceeded:
      return "recursion limit exceeded";
    // These messages depend on the value or key involved, so there is no fixed text to return.
    // Naming the codes instead of using a default lets a compiler warn when a new code is left
    // out.
    case ErrorCode::invalid_type:
    case ErrorCode::invalid_value:
    case ErrorCode::missing_field:
    case ErrorCode::duplicate_field:
    case ErrorCode::unknown_variant:
    case ErrorCode::custom:
      return {};
  }
  return {};
}

std::string Error::to_string() const {
  if (position.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// True when the text stopped too early, as with "[1,", so that more input might have completed it.
bool Error::is_eof() const {
  switch (code) {
    case ErrorCode::eof_while_parsing_list:
    case ErrorCode::eof_while_parsing_object:
    case ErrorCode::eof_while_parsing_string:
    case ErrorCode::eof_while_parsing_value:
      return true;
    default:
      return false;
  }
}

// True when the JSON could be read but its content does not fit. A new data code must be added
// here, or the default reports it as false.
bool Error::is_data() const {
  switch (code) {
    case ErrorCode::invalid_type:
    case ErrorCode::invalid_value:
    case ErrorCode::missing_field:
    case ErrorCode::duplicate_field:
    case ErrorCode::unknown_variant:
    case ErrorCode::custom:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvanto::base::json
