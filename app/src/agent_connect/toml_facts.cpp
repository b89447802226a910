#include "kelvanto/app/agent_connect/toml_facts.hpp"

// Parse failures come back as a result, not an exception; no other file includes toml++.
// toml++ 3.3 asserts things its parser does not ensure: "[=]" fails parse_key's check on the
// first key character, and the next lines report the error properly. Asserted, that aborts on a
// user's file; under NDEBUG, clang takes it as an assumption, undefined when false. So every
// build runs toml++ with its checks compiled out, as GCC's release build does.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <string>

namespace kelvanto::app::agent_connect {
namespace {

// toml++ 3.3's test for non-ASCII white space reaches __builtin_unreachable for most non-ASCII
// characters ("\xC3\xA9", "\xE3\x81\x82"). It asks wherever white space may stand, of every character of a
// value it scans ahead, after a backslash in a multi-line basic string, and after a line-ending backslash.
// TOML allows non-ASCII only in strings and comments, so a text with one anywhere else, or as an escape, is
// refused (false); one that follows a line-ending backslash is only a string's value, so it becomes "x"s in
// the copy toml++ reads. Whatever this tracks wrongly in a text that is not TOML only refuses it sooner.
bool make_safe_for_toml(std::string& text) {
  const auto non_ascii = [&](std::size_t i) {
    return i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80;
  };
  const auto triple = [&](std::size_t i, char quote) {
    return std::string_view(text).substr(i).starts_with(quote == '"' ? std::string_view(R"(""")")
                                                                     : std::string_view("'''"));
  };
  const auto close_multi = [&](std::size_t& i, char quote) {
    if (!triple(i, quote)) return false;
    i += 2;
    while (i + 1 < text.size() && text[i + 1] == quote) ++i;  // up to two quotes end the content
    return true;
  };
  enum class In { code, comment, basic, literal, multi_basic, multi_literal } in = In::code;
  bool key = true;  // a key may stand here, not a value
  // A string may start here; after a value's first characters a quote is scanned as part of that value.
  bool quote_ok = true;
  std::string brackets;  // the open arrays, inline tables and header brackets
  for (std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (in) {
      case In::code:
        if (non_ascii(i)) return false;
        if (c == '#') {
          in = In::comment;
        } else if (c == '"' || c == '\'') {
          if (!quote_ok) return false;  // "5\"", "2e.'", "4e=\""
          const bool multi = triple(i, c);
          in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
          if (multi) i += 2;
          quote_ok = false;
        } else if (c == '=') {
          quote_ok = key;
          key = false;
        } else if (c == '[' || c == '{') {
          brackets += c;
          key = key || c == '{';
        } else if (c == ',') {
          quote_ok = true;
          key = brackets.ends_with('{');
        } else if (c == ']' || c == '}') {
          if (!brackets.empty()) brackets.pop_back();
          key = quote_ok = false;
        } else if (c == '\n') {
          quote_ok = true;
          key = key || brackets.empty();
        } else if (c == '.') {
          quote_ok = key;
        } else if (c != ' ' && c != '\t') {
          quote_ok = false;
        }
        break;
      case In::comment:
        if (c == '\n') {
          in = In::code;
          --i;  // the line feed ends the line in code
        }
        break;
      case In::basic:
        if (c == '\\')
          ++i;
        else if (c == '"' || c == '\n')
          in = In::code;
        break;
      case In::literal:
        if (c == '\'' || c == '\n') in = In::code;
        break;
      case In::multi_basic:
        if (c == '\\') {
          if (non_ascii(i + 1)) return false;
          std::size_t next = i + 1;
          while (next < text.size() && std::string_view(" \t\r\n").contains(text[next])) ++next;
          if (next == i + 1) {
            ++i;
            break;
          }
          for (std::size_t k = next; non_ascii(k) && (k == next || (text[k] & 0xC0) == 0x80); ++k)
            text[k] = 'x';
          i = next - 1;
        } else if (close_multi(i, '"')) {
          in = In::code;
        }
        break;
      case In::multi_literal:
        if (close_multi(i, '\'')) in = In::code;
        break;
    }
  }
  return true;
}

}  // namespace

TomlFacts inspect_toml(std::string_view text) {
  std::string safe(text);
  if (!make_safe_for_toml(safe)) return {};
  toml::parse_result parsed = toml::parse(safe);
  if (!parsed) return {};
  TomlFacts facts;
  facts.valid = true;
  if (const toml::table* servers = parsed.table()["mcp_servers"].as_table())
    facts.has_kelvanto_entry = servers->contains("kelvanto");
  return facts;
}

}  // namespace kelvanto::app::agent_connect
