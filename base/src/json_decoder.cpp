/*
 * Turns parsed JSON values into C++ types and describes mismatches with a code, a message and a
 * position. The free decode functions each check one value's kind and range. ObjectDecoder finds
 * members by key and hands them to those functions, while decode_fields walks an object once and
 * calls a reader for each known key. Spans and pointers handed out do not own their data, so the
 * value they came from must outlive them.
 */
#include "kelvanto/base/json_decoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kelvanto/base/debug_quote.hpp"
#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::base::json {

namespace {

// Where a type or range error on this value is reported: after its last byte for scalars;
// for a container, just before its opening bracket (nothing of it has been read yet).
Position error_position(const Value& value) {
  if (value.is_array() || value.is_object()) {
    Position p = value.position();
    // The start position counts the bracket itself, so a bracket in column 5 is reported at column
    // 4. The test keeps column 0 from wrapping.
    if (p.column > 0) --p.column;
    return p;
  }
  return value.end_position();
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`". An empty list would leave a bare "one of
// ", so unknown_variant handles that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Separates two failures: a value that is not an integer is an invalid type, while an integer that
// does not fit is an invalid value. For u16, 70000 is an invalid value and the string "5" an
// invalid type. A number written as 1.0 is read as a double and is therefore an invalid type too.
template <class Int>
std::expected<Int, Error> decode_integer(const Value& value, std::string_view name) {
  if (value.kind() == Kind::u64) {
    const std::uint64_t n = value.as_u64();
    // The comparison is done in 64 bits before the cast, so a large number is rejected instead of
    // being cut down to its low bits.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
    return std::unexpected(invalid_value(value, name));
  }
  if (value.kind() == Kind::i64) {
    const std::int64_t n = value.as_i64();
    // The choice is made at compile time, so that signed and unsigned limits are not compared with
    // each other by mistake. The reader creates this kind only for negative numbers, but a
    // non-negative one is accepted for unsigned targets as well.
    if constexpr (std::is_signed_v<Int>) {
      if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max())
        return static_cast<Int>(n);
    } else {
      if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<Int>::max())
        return static_cast<Int>(n);
    }
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

// Produces the "found" half of type and value errors. Scalars show their content, while arrays and
// objects are only named, which keeps messages short.
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return fmt::format("integer `{}`", value.as_u64());
    case Kind::i64:
      return fmt::format("integer `{}`", value.as_i64());
    case Kind::f32:
      return fmt::format("floating point `{}`", format_f64(value.as_f32()));
    case Kind::f64:
      return fmt::format("floating point `{}`", format_f64(value.as_f64()));
    case Kind::string:
      return "string " + debug_quoted(value.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only if the kind holds none of the listed values.
  return {};
}

// A string "5" where a u16 is wanted gives: invalid type: string "5", expected u16.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error{ErrorCode::invalid_type,
               fmt::format("invalid type: {}, expected {}", describe(found), expected),
               error_position(found)};
}

// For a value of the right kind but out of range: -1 read as u16 gives "invalid value: integer
// `-1`, expected u16".
Error invalid_value(const Value& found, std::string_view expected) {
  return Error{ErrorCode::invalid_value,
               fmt::format("invalid value: {}, expected {}", describe(found), expected),
               error_position(found)};
}

// An absent member has no position of its own, so the caller chooses one; the decoders here pass
// the end of the object.
Error missing_field(std::string_view key, Position where) {
  return Error{ErrorCode::missing_field, fmt::format("missing field `{}`", key), where};
}

Error duplicate_field(std::string_view key, Position where) {
  return Error{ErrorCode::duplicate_field, fmt::format("duplicate field `{}`", key), where};
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> variants, Position where) {
  // An empty list gets its own wording, because there is nothing to offer as expected.
  std::string message = variants.empty()
                            ? fmt::format("unknown variant `{}`, there are no variants", found)
                            : fmt::format("unknown variant `{}`, expected {}", found, one_of(variants));
  return Error{ErrorCode::unknown_variant, std::move(message), where};
}

Error custom_error(std::string message, Position where) {
  return Error{ErrorCode::custom, std::move(message), where};
}

std::expected<bool, Error> decode_bool(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  return std::unexpected(invalid_type(value, expect_bool));
}

std::expected<std::uint16_t, Error> decode_u16(const Value& value) {
  return decode_integer<std::uint16_t>(value, "u16");
}
std::expected<std::uint32_t, Error> decode_u32(const Value& value) {
  return decode_integer<std::uint32_t>(value, "u32");
}
std::expected<std::uint64_t, Error> decode_u64(const Value& value) {
  return decode_integer<std::uint64_t>(value, "u64");
}
std::expected<std::int32_t, Error> decode_i32(const Value& value) {
  return decode_integer<std::int32_t>(value, "i32");
}
std::expected<std::int64_t, Error> decode_i64(const Value& value) {
  return decode_integer<std::int64_t>(value, "i64");
}

// Integers are accepted and may be rounded, since a float holds 24 significant bits: 16777217
// becomes 16777216.
std::expected<float, Error> decode_f32(const Value& value) {
  switch (value.kind()) {
    case Kind::u64:
      return static_cast<float>(value.as_u64());
    case Kind::i64:
      return static_cast<float>(value.as_i64());
    case Kind::f32:
      return value.as_f32();
    case Kind::f64: {
      // Beyond float's range the cast is undefined; such numbers saturate to infinity instead.
      const double x = value.as_f64();
      constexpr double kMax = std::numeric_limits<float>::max();
      constexpr float kInfinity = std::numeric_limits<float>::infinity();
      // 1e39 becomes infinity and -1e39 negative infinity. A NaN fails both comparisons and goes
      // through the cast.
      if (x > kMax) return kInfinity;
      if (x < -kMax) return -kInfinity;
      return static_cast<float>(x);
    }
    default:
      return std::unexpected(invalid_type(value, "f32"));
  }
}

// Integers beyond 53 bits are rounded to the nearest double: 9007199254740993 becomes
// 9007199254740992.
std::expected<double, Error> decode_f64(const Value& value) {
  switch (value.kind()) {
    case Kind::u64:
      return static_cast<double>(value.as_u64());
    case Kind::i64:
      return static_cast<double>(value.as_i64());
    case Kind::f32:
      return static_cast<double>(value.as_f32());
    case Kind::f64:
      return value.as_f64();
    default:
      return std::unexpected(invalid_type(value, "f64"));
  }
}

std::expected<std::string, Error> decode_string(const Value& value) {
  if (value.is_string()) return value.as_string();
  return std::unexpected(invalid_type(value, expect_string));
}

// Checks only that the value is an array; the elements are left for the caller to decode.
std::expected<std::span<const Value>, Error> decode_array(const Value& value, std::string_view expected) {
  if (value.is_array()) return std::span<const Value>(value.as_array());
  return std::unexpected(invalid_type(value, expected));
}

// Returns the members as they are stored, so repeated keys are still present and are not reported
// here.
std::expected<std::span<const Member>, Error> decode_object(const Value& value, std::string_view expected) {
  if (value.is_object()) return std::span<const Member>(value.as_object());
  return std::unexpected(invalid_type(value, expected));
}

// Returns the index of the match, so the order of the list is part of the contract with the
// caller: "b" in {"a", "b"} gives 1. The comparison is exact, including case.
std::expected<std::size_t, Error> decode_variant(const Value& value,
                                                 std::span<const std::string_view> variants) {
  if (!value.is_string()) {
    // A value that is not a string is reported with a syntax code at the value's start, so
    // is_data() is false for this error.
    return std::unexpected(Error{ErrorCode::expected_value, std::string(code_text(ErrorCode::expected_value)),
                                 value.position()});
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == value.as_string()) return i;
  }
  return std::unexpected(unknown_variant(value.as_string(), variants, value.end_position()));
}

// The kind is checked before a decoder is built, so the lookups do not test it again.
std::expected<ObjectDecoder, Error> ObjectDecoder::open(const Value& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
  return ObjectDecoder(value);
}

// Absence is not an error here: it gives a null pointer, while a JSON null gives a pointer to a
// null value. The scan goes on after a match, because a second member with the same key has to be
// reported.
std::expected<const Value*, Error> ObjectDecoder::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : members()) {
    if (m.key != key) continue;
    // At this point m is the later of the two members, so the error points at the repeated key.
    if (found != nullptr) return std::unexpected(duplicate_field(key, m.key_end));
    found = &m.value;
  }
  return found;
}

// Tests only for presence. {"a":null} passes here, and it is the decode step that accepts or
// rejects the null.
std::expected<const Value*, Error> ObjectDecoder::required(std::string_view key) const {
  auto found = find(key);
  // A duplicate error from find has no pointer to look at and is returned unchanged.
  if (found && *found == nullptr) return std::unexpected(missing_field(key, end()));
  return found;
}

// Reports repeats among the known keys, even those that are not looked up later. Keys outside the
// list are ignored, repeated or not.
std::expected<void, Error> ObjectDecoder::check_duplicates(std::span<const std::string_view> known) const {
  std::vector<bool> seen(known.size(), false);
  for (const Member& m : members()) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] != m.key) continue;
      if (seen[i]) return std::unexpected(duplicate_field(m.key, m.key_end));
      seen[i] = true;
      break;
    }
  }
  return {};
}

// The lookup error takes precedence; the decode function sees the value only when it exists
// exactly once.
template <class T, class Decode>
std::expected<T, Error> ObjectDecoder::required_as(std::string_view key, Decode decode) const {
  auto found = required(key);
  if (!found) return std::unexpected(std::move(found.error()));
  // The first star unwraps the expected and the second the pointer, which required() has made sure
  // is not null.
  return decode(**found);
}

// For optional_u16("a"), both {} and {"a":null} give an empty optional, {"a":7} gives 7, and
// {"a":"x"} is still an invalid type. Callers cannot tell absence from null.
template <class T, class Decode>
std::expected<std::optional<T>, Error> ObjectDecoder::optional_as(std::string_view key, Decode decode) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto decoded = decode(**found);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<T>{std::move(*decoded)};
}

std::expected<bool, Error> ObjectDecoder::required_bool(std::string_view key) const {
  return required_as<bool>(key, decode_bool);
}
// A null is not treated as absent here: it fails with "invalid type: null, expected u16".
std::expected<std::uint16_t, Error> ObjectDecoder::required_u16(std::string_view key) const {
  return required_as<std::uint16_t>(key, decode_u16);
}
std::expected<std::uint32_t, Error> ObjectDecoder::required_u32(std::string_view key) const {
  return required_as<std::uint32_t>(key, decode_u32);
}
std::expected<std::uint64_t, Error> ObjectDecoder::required_u64(std::string_view key) const {
  return required_as<std::uint64_t>(key, decode_u64);
}
std::expected<std::int64_t, Error> ObjectDecoder::required_i64(std::string_view key) const {
  return required_as<std::int64_t>(key, decode_i64);
}
std::expected<float, Error> ObjectDecoder::required_f32(std::string_view key) const {
  return required_as<float>(key, decode_f32);
}
std::expected<double, Error> ObjectDecoder::required_f64(std::string_view key) const {
  return required_as<double>(key, decode_f64);
}
std::expected<std::string, Error> ObjectDecoder::required_string(std::string_view key) const {
  return required_as<std::string>(key, decode_string);
}
std::expected<std::span<const Value>, Error> ObjectDecoder::required_array(std::string_view key) const {
  // The lambda is needed because decode_array's default argument is lost when the function itself
  // is passed.
  return required_as<std::span<const Value>>(key, [](const Value& v) { return decode_array(v); });
}
std::expected<std::size_t, Error> ObjectDecoder::required_variant(
    std::string_view key, std::span<const std::string_view> variants) const {
  // Capturing by reference is fine, as the lambda is used only during this call.
  return required_as<std::size_t>(key, [&](const Value& v) { return decode_variant(v, variants); });
}

std::expected<std::optional<bool>, Error> ObjectDecoder::optional_bool(std::string_view key) const {
  return optional_as<bool>(key, decode_bool);
}
std::expected<std::optional<std::uint16_t>, Error> ObjectDecoder::optional_u16(std::string_view key) const {
  return optional_as<std::uint16_t>(key, decode_u16);
}
std::expected<std::optional<std::uint32_t>, Error> ObjectDecoder::optional_u32(std::string_view key) const {
  return optional_as<std::uint32_t>(key, decode_u32);
}
std::expected<std::optional<std::uint64_t>, Error> ObjectDecoder::optional_u64(std::string_view key) const {
  return optional_as<std::uint64_t>(key, decode_u64);
}
std::expected<std::optional<std::int64_t>, Error> ObjectDecoder::optional_i64(std::string_view key) const {
  return optional_as<std::int64_t>(key, decode_i64);
}
std::expected<std::optional<float>, Error> ObjectDecoder::optional_f32(std::string_view key) const {
  return optional_as<float>(key, decode_f32);
}
std::expected<std::optional<double>, Error> ObjectDecoder::optional_f64(std::string_view key) const {
  return optional_as<double>(key, decode_f64);
}
std::expected<std::optional<std::string>, Error> ObjectDecoder::optional_string(std::string_view key) const {
  return optional_as<std::string>(key, decode_string);
}
// An empty array gives a span of length zero, which differs from the empty optional for an absent
// or null member.
std::expected<std::optional<std::span<const Value>>, Error> ObjectDecoder::optional_array(
    std::string_view key) const {
  return optional_as<std::span<const Value>>(key, [](const Value& v) { return decode_array(v); });
}
// Index 0 is a valid match, so callers must test the optional and not the number.
std::expected<std::optional<std::size_t>, Error> ObjectDecoder::optional_variant(
    std::string_view key, std::span<const std::string_view> variants) const {
  return optional_as<std::size_t>(key, [&](const Value& v) { return decode_variant(v, variants); });
}

// Reads members in document order in one pass. When it fails, the readers of earlier members have
// already run, so whatever they filled in stays changed.
std::expected<void, Error> decode_fields(const Value& object, std::string_view expected,
                                         std::span<const Field> fields) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : object.as_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field falls out of this loop and is ignored.
      if (fields[i].key != m.key) continue;
      // The repeat is caught before its reader runs, so it cannot overwrite the first value.
      if (seen[i]) return std::unexpected(duplicate_field(m.key, m.key_end));
      seen[i] = true;
      if (auto ok = fields[i].read(m.value); !ok) return ok;
      break;
    }
  }
  // Missing fields are checked last, so a bad or repeated member is reported first. Among several
  // missing fields, the first in the table is named. A required field that holds null counts as
  // seen.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i])
      return std::unexpected(missing_field(fields[i].key, object.end_position()));
  }
  return {};
}

}  // namespace kelvanto::base::json
