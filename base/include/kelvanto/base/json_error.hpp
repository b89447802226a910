#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvanto::base::json {

// 1-based line; column counts bytes from the start of the line. Line 0 means "no position".
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// What went wrong. Syntax codes carry fixed texts (see code_text); the data codes
// (invalid_type … custom) have texts built from the value and the expectation.
enum class ErrorCode {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
  invalid_type,
  invalid_value,
  missing_field,
  duplicate_field,
  unknown_variant,
  custom,
};

// The fixed text of a syntax code ("expected value", "EOF while parsing an object", …);
// empty for the data codes.
std::string_view code_text(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::custom;
  std::string message;  // without the position, e.g. "missing field `id`"
  Position position;

  // "<message> at line L column C", or the bare message when there is no position.
  std::string to_string() const;

  // The input ended early (a truncated file rather than a malformed one).
  bool is_eof() const;
  // A well-formed document whose content does not fit (type, range, missing or repeated key, variant).
  bool is_data() const;
};

}  // namespace kelvanto::base::json
