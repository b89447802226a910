#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/json_value.hpp"

// Typed reading of parsed values with the messages of a serde-style reader:
//   invalid type: string "x", expected a boolean at line 2 column 16
//   invalid value: integer `-1`, expected u32 at line 4 column 30
//   missing field `id` at line 9 column 1
//   duplicate field `title` at line 3 column 9
//   unknown variant `x`, expected `accepted` or `declined` at line 5 column 12
// Type and range errors point at the value's last byte, a repeated key at its closing quote,
// a missing field at the object's closing brace.
namespace kelvanto::base::json {

// Expectation texts, as the messages name them.
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_map = "a map";

// What a value is, as messages name it: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& value);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error missing_field(std::string_view key, Position where);
Error duplicate_field(std::string_view key, Position where);
Error unknown_variant(std::string_view found, std::span<const std::string_view> variants, Position where);
Error custom_error(std::string message, Position where);

// Scalars. Integers must be whole JSON numbers without fraction or exponent that fit the type;
// f32 and f64 take any number (f32 rounds the double to single precision, so 1e39 becomes
// infinity: callers that must stay finite check it).
std::expected<bool, Error> decode_bool(const Value& value);
std::expected<std::uint16_t, Error> decode_u16(const Value& value);
std::expected<std::uint32_t, Error> decode_u32(const Value& value);
std::expected<std::uint64_t, Error> decode_u64(const Value& value);
std::expected<std::int32_t, Error> decode_i32(const Value& value);
std::expected<std::int64_t, Error> decode_i64(const Value& value);
std::expected<float, Error> decode_f32(const Value& value);
std::expected<double, Error> decode_f64(const Value& value);
std::expected<std::string, Error> decode_string(const Value& value);
std::expected<std::span<const Value>, Error> decode_array(const Value& value,
                                                          std::string_view expected = expect_sequence);
std::expected<std::span<const Member>, Error> decode_object(const Value& value,
                                                            std::string_view expected = expect_map);
// A unit enumeration written as a string: the index of the matching name. A non-string
// fails with "expected value" at the value's first byte, as a serde enum does.
std::expected<std::size_t, Error> decode_variant(const Value& value,
                                                 std::span<const std::string_view> variants);

// Random access to one object's members. Refers to the value, which must outlive it.
class ObjectDecoder {
 public:
  // Fails with an invalid type (e.g. expected "struct VaultInfo") when the value is not an object.
  static std::expected<ObjectDecoder, Error> open(const Value& value, std::string_view expected = expect_map);

  // The key's value, nullptr when missing; fails when the key occurs twice.
  std::expected<const Value*, Error> find(std::string_view key) const;
  // As find, with "missing field `key`" when missing.
  std::expected<const Value*, Error> required(std::string_view key) const;
  // The first key of `known` that occurs twice, in document order.
  std::expected<void, Error> check_duplicates(std::span<const std::string_view> known) const;

  std::expected<bool, Error> required_bool(std::string_view key) const;
  std::expected<std::uint16_t, Error> required_u16(std::string_view key) const;
  std::expected<std::uint32_t, Error> required_u32(std::string_view key) const;
  std::expected<std::uint64_t, Error> required_u64(std::string_view key) const;
  std::expected<std::int64_t, Error> required_i64(std::string_view key) const;
  std::expected<float, Error> required_f32(std::string_view key) const;
  std::expected<double, Error> required_f64(std::string_view key) const;
  std::expected<std::string, Error> required_string(std::string_view key) const;
  std::expected<std::span<const Value>, Error> required_array(std::string_view key) const;
  std::expected<std::size_t, Error> required_variant(std::string_view key,
                                                     std::span<const std::string_view> variants) const;

  // Missing and null both give nullopt.
  std::expected<std::optional<bool>, Error> optional_bool(std::string_view key) const;
  std::expected<std::optional<std::uint16_t>, Error> optional_u16(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, Error> optional_u32(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, Error> optional_u64(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, Error> optional_i64(std::string_view key) const;
  std::expected<std::optional<float>, Error> optional_f32(std::string_view key) const;
  std::expected<std::optional<double>, Error> optional_f64(std::string_view key) const;
  std::expected<std::optional<std::string>, Error> optional_string(std::string_view key) const;
  std::expected<std::optional<std::span<const Value>>, Error> optional_array(std::string_view key) const;
  std::expected<std::optional<std::size_t>, Error> optional_variant(
      std::string_view key, std::span<const std::string_view> variants) const;

  const Value& value() const { return *object_; }
  std::span<const Member> members() const { return object_->as_object(); }
  // The closing brace (where a missing field is reported).
  Position end() const { return object_->end_position(); }

 private:
  explicit ObjectDecoder(const Value& object) : object_(&object) {}
  template <class T, class Decode>
  std::expected<T, Error> required_as(std::string_view key, Decode decode) const;
  template <class T, class Decode>
  std::expected<std::optional<T>, Error> optional_as(std::string_view key, Decode decode) const;

  const Value* object_;
};

// Field-by-field reading in document order, as a derived struct reader does: unknown keys are
// skipped, a known key seen twice fails at its second occurrence, each known value (null
// included) goes to its field's reader as it is met, and after the closing brace the first
// missing required field in declaration order fails. The first fault in that order wins.
struct Field {
  std::string_view key;
  bool required = false;
  std::function<std::expected<void, Error>(const Value&)> read;
};

std::expected<void, Error> decode_fields(const Value& object, std::string_view expected,
                                         std::span<const Field> fields);

// decode<T> for the scalar types above and std::optional of them (null gives nullopt).
template <class T>
std::expected<T, Error> decode(const Value& value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, Error> decode(const Value& value) {
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = decode<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return decode_u16(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return decode_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return decode_u64(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return decode_i32(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decode_i64(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return decode_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_f64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoder for this type");
  }
}

// A field stored into `target`; required unless T is an optional (then missing leaves it nullopt).
template <class T>
Field field(std::string_view key, T& target) {
  return Field{key, !is_optional<T>::value, [&target](const Value& value) -> std::expected<void, Error> {
                 auto decoded = decode<T>(value);
                 if (!decoded) return std::unexpected(std::move(decoded.error()));
                 target = std::move(*decoded);
                 return {};
               }};
}

}  // namespace kelvanto::base::json
