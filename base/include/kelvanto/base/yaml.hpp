#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvanto::base::yaml {

// A position in the text, 0-based (messages show both plus one).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ErrorKind {
  syntax,           // libyaml's own problem text
  limit,            // "recursion limit exceeded", "repetition limit exceeded"
  document,         // no document, or more than one
  invalid_type,     // "invalid type: …, expected …"
  invalid_value,    // "invalid value: …, expected …"
  missing_field,    // "missing field `x`"
  duplicate_field,  // "duplicate field `x`"
  duplicate_entry,  // "duplicate entry with key \"x\""
  custom,           // any other decoding failure (bad time, untagged enum…)
  emit,             // a value the emitter cannot write
};

// `message` is the whole text, position included ("… at line 3 column 8").
struct Error {
  ErrorKind kind = ErrorKind::custom;
  std::string message;
};

enum class ScalarStyle { plain, single_quoted, double_quoted, literal, folded };

struct Entry;

// One YAML node. Scalars keep their text, style and tag; the type of a scalar is resolved on
// demand (core schema: null, bool, int, float, else string; any non-plain style is a string).
class Node {
 public:
  enum class Kind { scalar, sequence, mapping };

  Node();  // null
  static Node null();
  static Node boolean(bool value);
  static Node integer(std::int64_t value);
  static Node unsigned_integer(std::uint64_t value);
  static Node floating(double value);
  // A text that always resolves as a string, whatever it looks like.
  static Node string(std::string text);
  // A date and time such as "2025-01-01T10:00:00Z", written plain: YAML 1.1 readers take it for
  // the timestamp it is, this reader for its text.
  static Node timestamp(std::string text);
  static Node scalar(std::string text, ScalarStyle style, std::string tag = {});
  // No default arguments: Entry is still incomplete here, which clang does not accept.
  static Node sequence();
  static Node sequence(std::vector<Node> items);
  static Node mapping();
  static Node mapping(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  bool is_scalar() const { return kind_ == Kind::scalar; }
  bool is_sequence() const { return kind_ == Kind::sequence; }
  bool is_mapping() const { return kind_ == Kind::mapping; }

  // Scalar text as read (escapes resolved); empty for collections.
  const std::string& text() const { return text_; }
  ScalarStyle style() const { return style_; }
  // Full tag as libyaml reports it ("tag:yaml.org,2002:str", "!custom"), empty when untagged.
  const std::string& tag() const { return tag_; }
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  Mark mark() const { return mark_; }
  void set_mark(Mark mark) { mark_ = mark; }

  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  // Resolved value of a scalar. Non-negative integers are unsigned; integers beyond 64 bits
  // resolve as floats when written in decimal.
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string_view>;
  Value value() const;
  bool is_null() const;
  // The text when the scalar resolves as a string.
  std::optional<std::string_view> as_string() const;

  // First mapping entry whose key is the string `key`.
  const Node* find(std::string_view key) const;

  // Same kind, tag and resolved values; style, marks and core tags ("!!str") are ignored.
  friend bool operator==(const Node& a, const Node& b);

 private:
  Kind kind_ = Kind::scalar;
  std::string text_;
  ScalarStyle style_ = ScalarStyle::plain;
  std::string tag_;
  Mark mark_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

struct Entry {
  Node key;
  Node value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Bounds for outside input: aliases are expanded by copying, so both are needed against
// alias bombs and deep nesting.
struct Limits {
  std::size_t max_nodes = 100'000;
  std::size_t max_depth = 256;
};

// Reads exactly one document. No document: "EOF while parsing a value"; two or more:
// "deserializing from YAML containing more than one document is not supported".
std::expected<Node, Error> parse(std::string_view text, const Limits& limits = {});

// Writes one block document ending in "\n": two-space nesting, sequences at their key's
// indentation, "[]" and "{}" for empty collections, texts quoted only where needed, literal
// blocks for line breaks, raw UTF-8, never folded.
std::expected<std::string, Error> emit(const Node& node);

// Shortest text that reads back as the same double, as a float under both YAML 1.1 and 1.2:
// "1.0", "0.0001", "1.0e+20", "1.5e-7", ".nan", ".inf", "-.inf".
std::string format_float(double value);

}  // namespace kelvanto::base::yaml
