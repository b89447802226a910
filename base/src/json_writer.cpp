/*
 * Serialises a value tree to JSON text by appending to a single string, with nested containers
 * recursing through one dispatcher that carries the depth. Pretty and compact output take the same
 * path and differ by a flag. Members come out in stored order, repeated keys included. String
 * bytes are copied as they are apart from escapes, so valid UTF-8 is up to whoever built the
 * value.
 */
#include "kelvanto/base/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "kelvanto/base/unicode.hpp"
#include "shortest_float.hpp"

namespace kelvanto::base::json {

namespace {

// Declared ahead because the array and object writers call back into it.
void write_value(std::string& out, const Value& value, int indent, bool pretty);

void newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  // Two spaces per level: depth 3 gives six.
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_array(std::string& out, const Value::Array& items, int indent, bool pretty) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (pretty) newline_indent(out, indent + 1);
    write_value(out, items[i], indent + 1, pretty);
  }
  // The closing bracket goes on its own line at the parent's depth; an empty array stays "[]" even
  // in pretty mode.
  if (pretty && !items.empty()) newline_indent(out, indent);
  out.push_back(']');
}

void write_object(std::string& out, const Value::Object& members, int indent, bool pretty) {
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (pretty) newline_indent(out, indent + 1);
    write_string(out, members[i].key);
    out += pretty ? ": " : ":";
    write_value(out, members[i].value, indent + 1, pretty);
  }
  if (pretty && !members.empty()) newline_indent(out, indent);
  out.push_back('}');
}

void write_value(std::string& out, const Value& value, int indent, bool pretty) {
  switch (value.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += value.as_bool() ? "true" : "false";
      break;
    case Kind::u64:
      out += std::to_string(value.as_u64());
      break;
    case Kind::i64:
      out += std::to_string(value.as_i64());
      break;
    case Kind::f32:
      write_f32(out, value.as_f32());
      break;
    case Kind::f64:
      write_f64(out, value.as_f64());
      break;
    case Kind::string:
      write_string(out, value.as_string());
      break;
    case Kind::array:
      write_array(out, value.as_array(), indent, pretty);
      break;
    case Kind::object:
      write_object(out, value.as_object(), indent, pretty);
      break;
  }
}

}  // namespace

// Copies unescaped stretches in one append each instead of byte by byte. For a"b the quote at
// index 1 flushes "a", writes the escape and moves run to 2; the final append then adds "b".
void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned cast matters: UTF-8 bytes from 0x80 up would be negative as signed char and be
    // taken for control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text, run);
  out.push_back('"');
}

// JSON has no NaN or infinity, so both become null and do not read back as numbers. The float is
// passed on unwidened, since 0.1f turned into a double would need many more digits.
void write_f32(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_shortest(out, x, ExponentStyle::bare);
}

void write_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_shortest(out, x, ExponentStyle::bare);
}

std::string format_f32(float x) {
  std::string out;
  write_f32(out, x);
  return out;
}

std::string format_f64(double x) {
  std::string out;
  write_f64(out, x);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::expected<std::string, Error> path_to_string(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // JSON text must be Unicode while a native path may hold arbitrary bytes, so a bad path becomes
  // an error rather than broken output.
  if (!unicode::is_valid_utf8(native)) {
    return std::unexpected(Error{ErrorCode::custom, "path contains invalid UTF-8 characters", {}});
  }
  return native;
}

}  // namespace kelvanto::base::json
