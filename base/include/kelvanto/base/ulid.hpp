#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvanto::base {

// 128-bit identifier: 48-bit millisecond time, then 80 random bits; text form is 26 characters of
// Crockford base32, time first, so ids sort by creation time.
struct Ulid {
  std::array<std::uint8_t, 16> bytes{};

  static Ulid from_parts(std::uint64_t unix_millis, std::span<const std::uint8_t, 10> random);
  std::uint64_t unix_millis() const;
  std::string to_string() const;

  friend auto operator<=>(const Ulid&, const Ulid&) = default;
};

enum class UlidError {
  invalid_length,  // "invalid length"
  invalid_char,    // "invalid character"
};
std::string_view message(UlidError error);

// Reads the text form; lower-case letters are accepted as their upper-case forms.
std::expected<Ulid, UlidError> parse_ulid(std::string_view text);

// True only for the canonical form: exactly 26 upper-case Crockford characters, the first one
// '0'..'7'. This is what we ever write, and it is safe as a file or folder name.
bool is_canonical_ulid(std::string_view text);

// A fresh id from the real clock and getrandom(2).
Ulid generate_ulid();
std::string new_ulid_string();

}  // namespace kelvanto::base
