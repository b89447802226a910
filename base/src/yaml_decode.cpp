/*
 * Turns parsed YAML nodes into C++ values and reports the first mismatch as an Error with path and
 * position. decode_struct matches a mapping's entries to a field table and calls the matching
 * field's decoder with an extended Path; the scalar and list functions here return the value or an
 * error in the same way. Messages are built from describe and pass through make_error.
 * check_unique_keys is a separate walk over the whole tree, since decode_struct looks for repeats
 * only among its known fields.
 */
#include "kelvanto/base/yaml_decode.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "kelvanto/base/debug_quote.hpp"
#include "yaml_resolve.hpp"

namespace kelvanto::base::yaml {

// Builds a new Path and leaves this one unchanged, so siblings can extend the same parent. Under
// `a`, key `b` gives `a.b`; at the root it gives plain `b`.
Path Path::key(std::string_view name) const {
  Path child;
  child.text_ = is_root() ? std::string(name) : fmt::format("{}.{}", text_, name);
  return child;
}

Path Path::index(std::size_t position) const {
  Path child;
  // Index 2 gives `a[2]` under `a` and `.[2]` at the root.
  child.text_ = fmt::format("{}[{}]", is_root() ? "." : text_, position);
  return child;
}

Error make_error(ErrorKind kind, std::string_view message, const Path& path, Mark mark) {
  std::string text = path.is_root() ? "" : path.str() + ": ";
  text += message;
  if (mark.line != 0 || mark.column != 0)
    text += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
  return Error{kind, std::move(text)};
}

namespace {

std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // 3.0 formats as "3"; the suffix keeps it from reading as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Error invalid_value(const Node& node, std::string_view expected, const Path& path) {
  return make_error(ErrorKind::invalid_value,
                    fmt::format("invalid value: {}, expected {}", describe(node), expected), path,
                    node.mark());
}

template <typename T>
std::expected<T, Error> decode_integer(const Node& node, const Path& path, std::string_view expected) {
  Node::Value value = node.value();
  if (node.is_scalar()) {
    if (auto* u = std::get_if<std::uint64_t>(&value)) {
      // Too large for T is invalid_value, not invalid_type: 4294967296 is an integer but exceeds
      // the u32 maximum by one.
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(node, expected, path));
      }
      return static_cast<T>(*u);
    }
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      // An int64_t is refused for an unsigned T without a look at its sign, so non-negative
      // integers are expected as uint64_t.
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(invalid_value(node, expected, path));
      } else {
        // Lossless for int64_t, the one signed T used here; a narrower one would need a range
        // check.
        return static_cast<T>(*i);
      }
    }
  }
  return std::unexpected(invalid_type(node, expected, path));
}

// A hashable form of a scalar key: tag, type and value.
std::string scalar_identity(const Node& key) {
  Node::Value value = key.value();
  // The alternative's index keeps 1, 1.0 and "1" apart; the NUL bytes keep the parts from running
  // together.
  std::string id =
      std::string(distinguishing_tag(key.tag())) + '\0' + static_cast<char>('0' + value.index()) + '\0';
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          id += v;
        } else if constexpr (std::is_same_v<V, double>) {
          // 0.0 and -0.0 are one key, and so are NaNs with different bits. The bit pattern then
          // keeps the exact value, which std::to_string on the double would round to six decimals.
          double canonical = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v == 0 ? 0.0 : v;
          id += std::to_string(std::bit_cast<std::uint64_t>(canonical));
        } else if constexpr (std::is_same_v<V, bool>) {
          id += v ? '1' : '0';
        } else if constexpr (!std::is_same_v<V, std::monostate>) {
          id += std::to_string(v);
        }
      },
      value);
  return id;
}

std::string duplicate_message(const Node& key) {
  if (!key.is_scalar() || !distinguishing_tag(key.tag()).empty()) {
    return "duplicate entry in YAML map";
  }
  Node::Value value = key.value();
  if (std::holds_alternative<std::monostate>(value)) return "duplicate entry with null key";
  if (auto* b = std::get_if<bool>(&value)) return fmt::format("duplicate entry with key `{}`", *b);
  if (auto* text = std::get_if<std::string_view>(&value)) {
    return "duplicate entry with key " + debug_quoted(*text);
  }
  if (auto* d = std::get_if<double>(&value)) return "duplicate entry with key " + format_float(*d);
  if (auto* u = std::get_if<std::uint64_t>(&value)) return fmt::format("duplicate entry with key {}", *u);
  return fmt::format("duplicate entry with key {}", std::get<std::int64_t>(value));
}

}  // namespace

std::string describe(const Node& node) {
  if (node.is_mapping()) return "map";
  if (node.is_sequence()) return "sequence";
  Node::Value value = node.value();
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "unit value";
        } else if constexpr (std::is_same_v<V, bool>) {
          return fmt::format("boolean `{}`", v);
        } else if constexpr (std::is_same_v<V, double>) {
          return fmt::format("floating point `{}`", float_display(v));
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return "string " + debug_quoted(v);
        } else {
          return fmt::format("integer `{}`", v);
        }
      },
      value);
}

Error invalid_type(const Node& node, std::string_view expected, const Path& path) {
  return make_error(ErrorKind::invalid_type,
                    fmt::format("invalid type: {}, expected {}", describe(node), expected), path,
                    node.mark());
}

std::expected<std::string, Error> decode_string(const Node& node, const Path& path) {
  if (auto text = node.as_string()) return std::string(*text);
  return std::unexpected(invalid_type(node, "a string", path));
}

std::expected<bool, Error> decode_bool(const Node& node, const Path& path) {
  Node::Value value = node.value();
  if (auto* b = std::get_if<bool>(&value); b && node.is_scalar()) return *b;
  return std::unexpected(invalid_type(node, "a boolean", path));
}

std::expected<std::uint32_t, Error> decode_u32(const Node& node, const Path& path) {
  return decode_integer<std::uint32_t>(node, path, "u32");
}

std::expected<std::uint64_t, Error> decode_u64(const Node& node, const Path& path) {
  return decode_integer<std::uint64_t>(node, path, "u64");
}

std::expected<std::int64_t, Error> decode_i64(const Node& node, const Path& path) {
  return decode_integer<std::int64_t>(node, path, "i64");
}

std::expected<double, Error> decode_f64(const Node& node, const Path& path) {
  Node::Value value = node.value();
  if (node.is_scalar()) {
    if (auto* d = std::get_if<double>(&value)) return *d;
    // Integers are accepted and converted; above 2^53 they may round, as 9007199254740993 becomes
    // 9007199254740992.
    if (auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  }
  return std::unexpected(invalid_type(node, "f64", path));
}

namespace {

// True for a value left blank, as after a bare `key:`. A quoted empty string, a tagged value or a
// written `null` does not qualify.
bool is_empty_plain(const Node& node) {
  return node.is_scalar() && node.style() == ScalarStyle::plain && node.text().empty() && node.tag().empty();
}

}  // namespace

std::expected<std::vector<std::string>, Error> decode_string_list(const Node& node, const Path& path) {
  if (is_empty_plain(node)) return std::vector<std::string>{};
  if (!node.is_sequence()) return std::unexpected(invalid_type(node, "a sequence", path));
  std::vector<std::string> texts;
  texts.reserve(node.items().size());
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    auto text = decode_string(node.items()[i], path.index(i));
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Walks depth first through sequence items and mapping values and stops at the first repeat. Keys
// that are themselves collections are compared, but not searched for repeats inside.
std::expected<void, Error> check_unique_keys(const Node& node, const Path& path) {
  if (node.is_sequence()) {
    for (std::size_t i = 0; i < node.items().size(); ++i) {
      if (auto ok = check_unique_keys(node.items()[i], path.index(i)); !ok) return ok;
    }
    return {};
  }
  if (!node.is_mapping()) return {};
  std::unordered_set<std::string> scalar_keys;
  std::vector<const Node*> other_keys;
  for (const Entry& entry : node.entries()) {
    bool repeated = false;
    if (entry.key.is_scalar()) {
      repeated = !scalar_keys.insert(scalar_identity(entry.key)).second;
    } else {
      // Collection keys get no hashed form here, so each is compared with those before it, at a
      // cost that grows with the square of their number.
      for (const Node* seen : other_keys) repeated = repeated || *seen == entry.key;
      other_keys.push_back(&entry.key);
    }
    if (repeated) {
      // Path and mark are those of the mapping that holds the repeated key.
      return std::unexpected(
          make_error(ErrorKind::duplicate_entry, duplicate_message(entry.key), path, node.mark()));
    }
    std::string name = entry.key.as_string() ? std::string(*entry.key.as_string()) : entry.key.text();
    if (auto ok = check_unique_keys(entry.value, path.key(name)); !ok) return ok;
  }
  return {};
}

// Decoders run in document order as entries are met, and missing fields are looked for only
// afterwards, so on failure some fields may already have been decoded. An error from a decoder or
// from `other` is returned unchanged.
std::expected<void, Error> decode_struct(
    const Node& node, std::string_view struct_name, const Path& path, std::span<const Field> fields,
    const std::function<std::expected<void, Error>(const Entry& entry)>& other) {
  if (!node.is_mapping() && !is_empty_plain(node)) {
    return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name), path));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const Entry& entry : node.entries()) {
    std::optional<std::string_view> name = entry.key.as_string();
    // fields.size() stands for no match. A key that is not a string keeps it and is treated as
    // unknown.
    std::size_t index = fields.size();
    for (std::size_t i = 0; name && i < fields.size(); ++i) {
      if (fields[i].name == *name) index = i;
    }
    if (index == fields.size()) {
      // Unknown keys are ignored unless the caller passes `other`, which may reject them.
      if (other) {
        if (auto ok = other(entry); !ok) return ok;
      }
      continue;
    }
    if (seen[index]) {
      return std::unexpected(make_error(ErrorKind::duplicate_field,
                                        fmt::format("duplicate field `{}`", fields[index].name), path,
                                        node.mark()));
    }
    // Marked before the null test, so an optional null field skips its decoder yet still counts as
    // present for the duplicate check; a required null field goes to its decoder.
    seen[index] = true;
    if (!fields[index].required && entry.value.is_null()) continue;
    if (auto ok = fields[index].decode(entry.value, path.key(fields[index].name)); !ok) return ok;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(make_error(
          ErrorKind::missing_field, fmt::format("missing field `{}`", fields[i].name), path, node.mark()));
    }
  }
  return {};
}

}  // namespace kelvanto::base::yaml
