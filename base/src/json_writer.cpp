#include "kelvanto/base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace kelvanto::base::json {

namespace {

// Lays out the shortest digits the way serde_json's float formatter does: plain decimals
// within a window of magnitudes, scientific outside it, whole numbers with ".0".
// `max_int_digits` is 16 for doubles and 13 for floats; `min_kk` is -5 and -6.
template <class Float>
void append_shortest(std::string& out, Float x, int max_int_digits, int min_kk) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |x| < 10^kk
  const int k = kk - length;  // |x| = digits * 10^k
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void write_value(std::string& out, const Value& value, int indent, bool pretty);

void newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_array(std::string& out, const Value::Array& items, int indent, bool pretty) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (pretty) newline_indent(out, indent + 1);
    write_value(out, items[i], indent + 1, pretty);
  }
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

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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

void write_f32(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_shortest(out, x, 13, -6);
}

void write_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_shortest(out, x, 16, -5);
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
  if (!is_valid_utf8(native)) {
    return std::unexpected(Error{ErrorCode::custom, "path contains invalid UTF-8 characters", {}});
  }
  return native;
}

}  // namespace kelvanto::base::json
