#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/yaml.hpp"

// Typed reading of a node tree. Messages follow the common serde forms, prefixed with the
// value's path when it is not the top ("tags[0]: invalid type: integer `2024`, expected a
// string at line 9 column 3"); the position is left out when it is the very start.
namespace kelvanto::base::yaml {

// Where a value sits: empty at the top, then "app", "app.version", "tags[0]".
class Path {
 public:
  Path() = default;
  Path key(std::string_view name) const;
  Path index(std::size_t position) const;
  const std::string& str() const { return text_; }
  bool is_root() const { return text_.empty(); }

 private:
  std::string text_;
};

// "<path>: <message> at line L column C", each part only where it applies.
Error make_error(ErrorKind kind, std::string_view message, const Path& path, Mark mark);
// "invalid type: <what the node is>, expected <expected>".
Error invalid_type(const Node& node, std::string_view expected, const Path& path);
// What serde calls the unexpected value: "integer `2024`", "string \"a\"", "map", "unit value".
std::string describe(const Node& node);

// Texts, numbers and flags. A null node is a type error here; optional values test is_null() first.
std::expected<std::string, Error> decode_string(const Node& node, const Path& path);
std::expected<bool, Error> decode_bool(const Node& node, const Path& path);
std::expected<std::uint32_t, Error> decode_u32(const Node& node, const Path& path);
std::expected<std::uint64_t, Error> decode_u64(const Node& node, const Path& path);
std::expected<std::int64_t, Error> decode_i64(const Node& node, const Path& path);
std::expected<double, Error> decode_f64(const Node& node, const Path& path);
// A sequence of texts; an empty plain scalar counts as an empty sequence.
std::expected<std::vector<std::string>, Error> decode_string_list(const Node& node, const Path& path);

// Fails with "duplicate entry with key …" for a mapping anywhere inside `node` that repeats a key.
std::expected<void, Error> check_unique_keys(const Node& node, const Path& path);

// One named field of a struct. `decode` gets the value and its path; an optional field whose
// value is null counts as absent and `decode` is not called.
struct Field {
  std::string_view name;
  bool required = false;
  std::function<std::expected<void, Error>(const Node& value, const Path& path)> decode;
};

// Reads a mapping as the struct `struct_name` ("invalid type: …, expected struct <name>"
// otherwise; an empty plain scalar is an empty mapping). Entries are visited in file order: a
// named field seen twice fails with "duplicate field `x`", every other entry goes to
// `other` (ignored when it is empty). Then the first missing required field, in the order of
// `fields`, fails with "missing field `x`".
std::expected<void, Error> decode_struct(
    const Node& node, std::string_view struct_name, const Path& path, std::span<const Field> fields,
    const std::function<std::expected<void, Error>(const Entry& entry)>& other = {});

}  // namespace kelvanto::base::yaml
