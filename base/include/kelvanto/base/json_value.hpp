#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/base/json_error.hpp"

namespace kelvanto::base::json {

enum class Kind {
  null,
  boolean,
  u64,  // non-negative integer (the reader produces it for every integer without a sign)
  i64,  // signed integer (the reader produces it for negative integers)
  f32,  // single-precision number; only built by callers, written in its own shortest form
  f64,  // double-precision number (the reader produces it for fractions, exponents and huge integers)
  string,
  array,
  object,
};

struct Member;

// One JSON value. Objects keep their members in order, duplicates included, so readers can
// report repeated keys and writers produce keys in exactly the order they were added.
// Values read from text carry their position; built values have none.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;

  static Value null();
  static Value boolean(bool b);
  static Value u64(std::uint64_t n);
  static Value i64(std::int64_t n);
  static Value f32(float x);
  static Value f64(double x);
  static Value string(std::string s);
  // Nothing here may build a Value while Member is incomplete (clang refuses it), so no
  // default arguments and no inline bodies that make one.
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Unchecked reads: the kind must match (checked in debug builds).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  float as_f32() const;
  double as_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // First member with this key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

  // Appends a member to an object (no replacement: keys go out in the order added).
  Value& add(std::string key, Value value) &;
  Value&& add(std::string key, Value value) &&;
  // Appends an element to an array.
  Value& push(Value value) &;
  Value&& push(Value value) &&;

  // Where the value starts: its first byte.
  Position position() const { return begin_; }
  // Where the value ends: its last byte (closing quote, last digit, closing bracket).
  Position end_position() const { return end_; }
  void set_positions(Position begin, Position end) {
    begin_ = begin;
    end_ = end;
  }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double, std::string, Array, Object>
      data_;
  Position begin_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  Position key_end;  // the closing quote of the key (where a repeated key is reported)
};

inline Value Value::null() {
  return Value();
}

}  // namespace kelvanto::base::json
