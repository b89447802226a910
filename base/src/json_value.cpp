/*
 * Implements a JSON value as a variant whose active alternative decides its kind. Factories fill a
 * default-constructed value, the as_ accessors read one exact alternative, and add and push grow a
 * container in place. No accessor converts between number kinds, so callers check the kind before
 * reading.
 */
#include "kelvanto/base/json_value.hpp"

#include <cassert>

namespace kelvanto::base::json {

namespace {

// Reading the wrong kind is a caller's bug: caught in debug builds, never thrown.
template <class T, class Variant>
auto& checked(Variant& data) {
  // With asserts compiled out, a wrong kind dereferences null here, so callers must test the kind
  // first.
  auto* p = std::get_if<T>(&data);
  assert(p != nullptr);
  return *p;
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::u64(std::uint64_t n) {
  Value v;
  v.data_ = n;
  return v;
}

Value Value::i64(std::int64_t n) {
  Value v;
  v.data_ = n;
  return v;
}

Value Value::f32(float x) {
  Value v;
  v.data_ = x;
  return v;
}

Value Value::f64(double x) {
  Value v;
  v.data_ = x;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array() {
  return array(Array());
}

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object() {
  return object(Object());
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

Kind Value::kind() const {
  // Follows the order of the variant's alternatives.
  static constexpr Kind kinds[] = {Kind::null, Kind::boolean, Kind::u64,   Kind::i64,   Kind::f32,
                                   Kind::f64,  Kind::string,  Kind::array, Kind::object};
  // A reordered or added variant alternative needs the same change in this table, or values report
  // the wrong kind.
  return kinds[data_.index()];
}

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::u64 || k == Kind::i64 || k == Kind::f32 || k == Kind::f64;
}

bool Value::as_bool() const {
  return checked<bool>(data_);
}
std::uint64_t Value::as_u64() const {
  return checked<std::uint64_t>(data_);
}
std::int64_t Value::as_i64() const {
  return checked<std::int64_t>(data_);
}
float Value::as_f32() const {
  return checked<float>(data_);
}
double Value::as_f64() const {
  return checked<double>(data_);
}
const std::string& Value::as_string() const {
  return checked<std::string>(data_);
}
const Value::Array& Value::as_array() const {
  return checked<Array>(data_);
}
Value::Array& Value::as_array() {
  return checked<Array>(data_);
}
const Value::Object& Value::as_object() const {
  return checked<Object>(data_);
}
Value::Object& Value::as_object() {
  return checked<Object>(data_);
}

// Scans in insertion order, so with repeated keys the first one wins. A value that is not an
// object gives null, just like a missing key. The pointer refers into the member list, and a later
// add may invalidate it.
const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Appends without looking for an existing key, so adding "a" twice stores two members and find
// keeps returning the first. The member's key_end stays at its default.
Value& Value::add(std::string key, Value value) & {
  assert(is_object());
  as_object().push_back(Member{std::move(key), std::move(value), {}});
  return *this;
}

Value&& Value::add(std::string key, Value value) && {
  // Inside this overload *this is an lvalue, so the call picks the & version rather than
  // recursing. The move lets a chain on a temporary end in a move instead of a copy.
  return std::move(add(std::move(key), std::move(value)));
}

Value& Value::push(Value value) & {
  assert(is_array());
  as_array().push_back(std::move(value));
  return *this;
}

Value&& Value::push(Value value) && {
  return std::move(push(std::move(value)));
}

}  // namespace kelvanto::base::json
