/*
 * Decides what a scalar's text means, for reading and for writing. resolve_scalar applies the core
 * schema's null, boolean, integer and float forms, letting tag and style override them, and falls
 * back to a string. plain_reads_as_non_string asks the opposite question for text that must stay a
 * string: it adds the forms that YAML 1.1 readers would convert. Both share plain_value, so
 * whatever this reader would convert is also caught when writing.
 */
#include "yaml_resolve.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kelvanto::base::yaml {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Empty text counts as null, which is how "key:" without a value reads.
bool is_null_text(std::string_view t) {
  return any_of(t, {"", "~", "null", "Null", "NULL"});
}

std::optional<bool> bool_text(std::string_view t) {
  if (any_of(t, {"true", "True", "TRUE"})) return true;
  if (any_of(t, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

// False for empty text, so a bare "0x" or "-" is not taken for a number.
bool all_of_set(std::string_view t, std::string_view set) {
  return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
}

// Callers must check the grammar first, since from_chars also accepts words such as "inf" and
// "nan".
std::optional<double> parse_double(std::string_view digits) {
  // from_chars takes no leading '+'.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the range error because from_chars moves past the whole number even when it is
  // out of range; trailing characters are thus refused in either case.
  if (ptr != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod gives the correctly signed infinity or zero.
    std::string copy(digits);
    // strtod needs a terminating zero, which a string_view does not promise. "-1e999" comes back
    // as negative infinity.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Non-negative values come back as uint64, negative ones as int64, and decimals too large for
// those as double. A leading zero does not mean octal: "017" is 17, while "0o17" is 15. Signs go
// with decimals only, so "-0x10" is no integer here.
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
    // An oversized hexadecimal or octal number ends up as a string, while decimal
    // 18446744073709551616 becomes a double.
    if (base != 10) return std::nullopt;
    if (auto value = parse_double(t)) return Node::Value(*value);
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  if (!negative) return Node::Value(magnitude);
  // This is 2^63, the magnitude of the smallest int64. It gets its own branch below because it
  // does not fit int64 before negation; -9223372036854775809 goes one past it and becomes a
  // double.
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return Node::Value(-static_cast<double>(magnitude));
  if (magnitude == kMinMagnitude) return Node::Value(std::numeric_limits<std::int64_t>::min());
  return Node::Value(-static_cast<std::int64_t>(magnitude));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool core_float_syntax(std::string_view t) {
  // Digits are needed on at least one side of the point: "1." and ".5" pass, "." and "1e" do not.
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
  // Compared with the sign still in place, so "-.nan" is not a float although "-.inf" is.
  if (any_of(t, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!core_float_syntax(t)) return std::nullopt;
  return parse_double(t);
}

// The order matters: "12" also fits the float syntax, so integers must be tried first. An empty
// result means the text is a string.
std::optional<Node::Value> plain_value(std::string_view t) {
  if (is_null_text(t)) return Node::Value(std::monostate{});
  if (auto b = bool_text(t)) return Node::Value(*b);
  if (auto i = int_text(t)) return i;
  if (auto f = float_text(t)) return Node::Value(*f);
  return std::nullopt;
}

// Returns `i` itself when nothing matches; callers compare the two to detect an empty run.
std::size_t skip_set(std::string_view t, std::size_t i, std::string_view set) {
  while (i < t.size() && set.find(t[i]) != std::string_view::npos) ++i;
  return i;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsUnderscore = "0123456789_";

// "[eE][-+]?[0-9]+" at `i`, or nothing there at all.
bool exponent_to_end(std::string_view t, std::size_t i) {
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t digits = skip_set(t, i, kDigits);
  return digits > i && digits == t.size();
}

// The numbers of YAML 1.1 readers (PyYAML, gray-matter's js-yaml) and of js-yaml's default
// schema, as one wider pattern: "0b101", "+0x10", "0o17", "1_000", "1:30", "190:20:30.15",
// "1.5", ".5", "1e5". Wider than any one reader; quoting one more text costs nothing.
bool other_reader_number(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  static constexpr std::pair<std::string_view, std::string_view> kPrefixed[] = {
      {"0b", "01_"}, {"0x", "0123456789abcdefABCDEF_"}, {"0o", "01234567_"}};
  for (const auto& [prefix, set] : kPrefixed) {
    if (t.starts_with(prefix) && t.size() > 2 && skip_set(t, 2, set) == t.size()) return true;
  }
  std::size_t i = 0;
  if (t[0] >= '0' && t[0] <= '9') {
    i = skip_set(t, 1, kDigitsUnderscore);
    // In "190:20:30.15" the index goes from 3 to 6 to 9 over the groups, then the fraction takes
    // it to 12, the end. A colon with no digit after it, as in "12:", rejects the text.
    while (i < t.size() && t[i] == ':') {  // base 60
      const std::size_t after = skip_set(t, i + 1, kDigits);
      if (after == i + 1) return false;
      i = after;
    }
    if (i < t.size() && t[i] == '.') i = skip_set(t, i + 1, kDigitsUnderscore);
    return exponent_to_end(t, i);
  }
  if (t[0] != '.') return false;
  i = skip_set(t, 1, kDigitsUnderscore);
  return i > 1 && exponent_to_end(t, i);
}

// YAML 1.1 timestamps (PyYAML and js-yaml turn them into dates): "2025-01-01",
// "2025-1-1T10:00:00Z", "2025-01-01 10:00:00.5 +01:00".
bool timestamp(std::string_view t) {
  // Measures the whole run of digits before judging it, so "20250-01-01" fails instead of matching
  // on its first four digits.
  auto digits = [&](std::size_t& i, std::size_t least, std::size_t most) {
    const std::size_t end = skip_set(t, i, kDigits);
    if (end - i < least || end - i > most) return false;
    i = end;
    return true;
  };
  auto expect = [&](std::size_t& i, char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  std::size_t i = 0;
  if (!digits(i, 4, 4) || !expect(i, '-') || !digits(i, 1, 2) || !expect(i, '-') || !digits(i, 1, 2))
    return false;
  if (i == t.size()) return true;
  if (t[i] == 'T' || t[i] == 't') {
    ++i;
  } else {
    // Without a "T", white space must separate date and time; "2025-01-01x" is refused here.
    const std::size_t spaced = skip_set(t, i, " \t");
    if (spaced == i) return false;
    i = spaced;
  }
  if (!digits(i, 1, 2) || !expect(i, ':') || !digits(i, 2, 2) || !expect(i, ':') || !digits(i, 2, 2))
    return false;
  if (i < t.size() && t[i] == '.') i = skip_set(t, i + 1, kDigits);
  i = skip_set(t, i, " \t");
  if (i == t.size()) return true;
  if (t[i] == 'Z') return i + 1 == t.size();
  if (t[i] != '-' && t[i] != '+') return false;
  ++i;
  if (!digits(i, 1, 2)) return false;
  // The minutes of an offset are optional: "+01" is enough.
  if (i == t.size()) return true;
  return expect(i, ':') && digits(i, 2, 2) && i == t.size();
}

}  // namespace

// A core tag outranks quoting, so !!int "12" is the integer 12. A string result is a view of
// `text`, which the caller must keep alive.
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
        // Only forms like "0x10" and "0o17" get this far, as decimal integers already pass
        // float_text; they stay integers.
        typed = i;
      }
    }
    // "!!str" and a core tag that does not fit its text both leave a string.
    return typed ? *typed : Node::Value(text);
  }
  // The tag "!" forces a string, as does any style but plain. Other custom tags do not: plain 12
  // tagged "!x" still resolves to a number.
  if (tag == "!" || style != ScalarStyle::plain) return text;
  if (auto value = plain_value(text)) return *value;
  return text;
}

// Core tags are dropped because their effect already shows in the resolved value: "!!int 5" and
// "5" compare equal.
std::string_view distinguishing_tag(std::string_view tag) {
  return tag.starts_with(kCoreTag) ? "" : tag;
}

// True tells the emitter to quote. A needless true costs only quotes, while a wrong false would
// let another reader change the type, as with "no" or "1:30".
bool plain_reads_as_non_string(std::string_view text) {
  if (plain_value(text)) return true;
  if (any_of(text, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                    "OFF"})) {
    return true;
  }
  // PyYAML's value and merge keys: "=" makes it refuse the whole document.
  if (text == "=" || text == "<<") return true;
  return other_reader_number(text) || timestamp(text);
}

}  // namespace kelvanto::base::yaml
