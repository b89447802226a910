#include "yaml_resolve.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace kelvanto::base::yaml {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_null_text(std::string_view t) {
  return any_of(t, {"", "~", "null", "Null", "NULL"});
}

std::optional<bool> bool_text(std::string_view t) {
  if (any_of(t, {"true", "True", "TRUE"})) return true;
  if (any_of(t, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

bool all_of_set(std::string_view t, std::string_view set) {
  return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
}

std::optional<double> parse_double(std::string_view digits) {
  // from_chars takes no leading '+'.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ptr != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod gives the correctly signed infinity or zero.
    std::string copy(digits);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<Node::Value> int_text(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  int base = 10;
  if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
    if (!all_of_set(body, "0123456789abcdefABCDEF")) return std::nullopt;
  } else if (body.starts_with("0o")) {
    base = 8;
    body.remove_prefix(2);
    if (!all_of_set(body, "01234567")) return std::nullopt;
  } else {
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    if (!all_of_set(body, "0123456789")) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    if (base != 10) return std::nullopt;
    if (auto value = parse_double(t)) return Node::Value(*value);
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  if (!negative) return Node::Value(magnitude);
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return Node::Value(-static_cast<double>(magnitude));
  if (magnitude == kMinMagnitude) return Node::Value(std::numeric_limits<std::int64_t>::min());
  return Node::Value(-static_cast<std::int64_t>(magnitude));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool core_float_syntax(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

std::optional<double> float_text(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (any_of(body, {".inf", ".Inf", ".INF"})) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (any_of(t, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!core_float_syntax(t)) return std::nullopt;
  return parse_double(t);
}

std::optional<Node::Value> plain_value(std::string_view t) {
  if (is_null_text(t)) return Node::Value(std::monostate{});
  if (auto b = bool_text(t)) return Node::Value(*b);
  if (auto i = int_text(t)) return i;
  if (auto f = float_text(t)) return Node::Value(*f);
  return std::nullopt;
}

// Numbers and dates that only YAML 1.1 readers see: "1_000", "0b101", "1:30", "2024-05-01".
bool yaml11_number(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '_') compact += c;
  }
  if (compact.size() != text.size() && !compact.empty() && (int_text(compact) || float_text(compact)))
    return true;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (body.starts_with("0b") && all_of_set(body.substr(2), "01_")) return true;
  auto digits_then = [](std::string_view t, std::string_view separators) {
    return !t.empty() && t.front() >= '0' && t.front() <= '9' && all_of_set(t, separators);
  };
  if (body.find(':') != std::string_view::npos && digits_then(body, "0123456789_:.")) return true;
  return text.size() >= 8 && text.size() <= 10 && text[4] == '-' && digits_then(text, "0123456789-") &&
         std::count(text.begin(), text.end(), '-') == 2;
}

}  // namespace

Node::Value resolve_scalar(std::string_view text, ScalarStyle style, std::string_view tag) {
  if (tag.starts_with(kCoreTag)) {
    std::string_view kind = tag.substr(kCoreTag.size());
    std::optional<Node::Value> typed;
    if (kind == "null" && is_null_text(text)) typed = Node::Value(std::monostate{});
    if (kind == "bool") {
      if (auto b = bool_text(text)) typed = Node::Value(*b);
    }
    if (kind == "int") typed = int_text(text);
    if (kind == "float") {
      if (auto f = float_text(text)) {
        typed = Node::Value(*f);
      } else if (auto i = int_text(text)) {
        typed = i;
      }
    }
    // "!!str" and a core tag that does not fit its text both leave a string.
    return typed ? *typed : Node::Value(text);
  }
  if (tag == "!" || style != ScalarStyle::plain) return text;
  if (auto value = plain_value(text)) return *value;
  return text;
}

std::string_view distinguishing_tag(std::string_view tag) {
  return tag.starts_with(kCoreTag) ? "" : tag;
}

bool plain_reads_as_non_string(std::string_view text) {
  if (plain_value(text)) return true;
  if (any_of(text, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                    "OFF"})) {
    return true;
  }
  return yaml11_number(text);
}

}  // namespace kelvanto::base::yaml
