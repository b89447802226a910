/*
 * Builds YAML nodes and answers questions about them, keeping a scalar as its text, style and tag
 * rather than as a typed value. The factories write text that resolve_scalar reads back as the
 * wanted type, and value() runs that resolution anew on each call. is_null, as_string, find and
 * equality all go through value(), so they agree on what a scalar means. String views handed out
 * point into the node's own text and must not outlive it.
 */
#include <cmath>
#include <limits>

#include "kelvanto/base/yaml.hpp"
#include "shortest_float.hpp"
#include "yaml_resolve.hpp"

namespace kelvanto::base::yaml {

Node::Node() = default;

Node Node::null() {
  return scalar("null", ScalarStyle::plain);
}
Node Node::boolean(bool value) {
  return scalar(value ? "true" : "false", ScalarStyle::plain);
}
Node Node::integer(std::int64_t value) {
  return scalar(std::to_string(value), ScalarStyle::plain);
}
Node Node::unsigned_integer(std::uint64_t value) {
  return scalar(std::to_string(value), ScalarStyle::plain);
}
Node Node::floating(double value) {
  return scalar(format_float(value), ScalarStyle::plain);
}
// The double-quoted style keeps text such as "true" or "12" a string; as a plain scalar it would
// resolve to a boolean or a number.
Node Node::string(std::string text) {
  return scalar(std::move(text), ScalarStyle::double_quoted);
}
Node Node::timestamp(std::string text) {
  return scalar(std::move(text), ScalarStyle::plain);
}

Node Node::scalar(std::string text, ScalarStyle style, std::string tag) {
  Node node;
  node.text_ = std::move(text);
  node.style_ = style;
  node.tag_ = std::move(tag);
  return node;
}

Node Node::sequence() {
  return sequence(std::vector<Node>());
}

Node Node::sequence(std::vector<Node> items) {
  Node node;
  node.kind_ = Kind::sequence;
  node.items_ = std::move(items);
  return node;
}

Node Node::mapping() {
  return mapping(std::vector<Entry>());
}

Node Node::mapping(std::vector<Entry> entries) {
  Node node;
  node.kind_ = Kind::mapping;
  node.entries_ = std::move(entries);
  return node;
}

Node::Value Node::value() const {
  if (kind_ != Kind::scalar) return std::monostate{};
  return resolve_scalar(text_, style_, tag_);
}

// The kind check matters because value() gives monostate for sequences and mappings too.
bool Node::is_null() const {
  return kind_ == Kind::scalar && std::holds_alternative<std::monostate>(value());
}

std::optional<std::string_view> Node::as_string() const {
  if (kind_ != Kind::scalar) return std::nullopt;
  Value resolved = value();
  if (auto* text = std::get_if<std::string_view>(&resolved)) return *text;
  return std::nullopt;
}

// The first of several equal keys wins. A key that resolves to something else never matches: plain
// 1 is an integer, so find("1") passes over it.
const Node* Node::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.key.as_string() == key) return &entry.value;
  }
  return nullptr;
}

namespace {

// Values of different types differ, so 1 and 1.0 are unequal. NaN equals NaN here, which keeps a
// node holding .nan equal to its copy.
bool same_value(const Node::Value& a, const Node::Value& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a == b;
}

}  // namespace

bool operator==(const Node& a, const Node& b) {
  if (a.kind_ != b.kind_ || distinguishing_tag(a.tag_) != distinguishing_tag(b.tag_)) return false;
  switch (a.kind_) {
    case Node::Kind::scalar:
      return same_value(a.value(), b.value());
    case Node::Kind::sequence:
      return a.items_ == b.items_;
    case Node::Kind::mapping:
      return a.entries_ == b.entries_;
  }
  return false;
}

std::string format_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string text;
  append_shortest(text, value, ExponentStyle::yaml);
  return text;
}

}  // namespace kelvanto::base::yaml
