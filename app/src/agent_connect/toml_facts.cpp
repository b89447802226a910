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

namespace kelvanto::app::agent_connect {
namespace {

// toml++ 3.3's test for non-ASCII white space reaches __builtin_unreachable for most non-ASCII
// characters ("\xC3\xA9", "\xE3\x81\x82"), and it asks wherever white space may stand. TOML allows
// non-ASCII only in strings and comments, so a text with one anywhere else is refused before
// toml++ sees it. Whatever this tracks wrongly in a text that is not TOML only refuses it sooner.
bool non_ascii_outside_strings(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  enum class In { code, comment, basic, literal, multi_basic, multi_literal } in = In::code;
  const auto triple = [&](std::size_t i, char quote) {
    return text.substr(i).starts_with(quote == '"' ? std::string_view(R"(""")") : std::string_view("'''"));
  };
  const auto close_multi = [&](std::size_t& i, char quote) {
    if (!triple(i, quote)) return false;
    i += 2;
    while (i + 1 < text.size() && text[i + 1] == quote) ++i;  // up to two quotes end the content
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (in) {
      case In::code:
        if (static_cast<unsigned char>(c) >= 0x80) return true;
        if (c == '#') {
          in = In::comment;
        } else if (c == '"' || c == '\'') {
          const bool multi = triple(i, c);
          in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
          if (multi) i += 2;
        }
        break;
      case In::comment:
        if (c == '\n') in = In::code;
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
        if (c == '\\')
          ++i;
        else if (close_multi(i, '"'))
          in = In::code;
        break;
      case In::multi_literal:
        if (close_multi(i, '\'')) in = In::code;
        break;
    }
  }
  return false;
}

}  // namespace

TomlFacts inspect_toml(std::string_view text) {
  if (non_ascii_outside_strings(text)) return {};
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return {};
  TomlFacts facts;
  facts.valid = true;
  if (const toml::table* servers = parsed.table()["mcp_servers"].as_table())
    facts.has_kelvanto_entry = servers->contains("kelvanto");
  return facts;
}

}  // namespace kelvanto::app::agent_connect
