/*
 * Scans a TOML text once, tracking just enough structure to tell strings and comments from the
 * rest. `in` says what the current byte belongs to, while `key`, `quote_ok` and `brackets` decide
 * whether a quote met in code may open a string. Bytes are overwritten one for one, so the text
 * keeps its length and its line numbers. A refused text may already have been changed in part.
 */
#include "toml_guard.hpp"

#include <string_view>

namespace kelvanto::app::agent_connect {

bool make_safe_for_toml(std::string& text) {
  const auto non_ascii = [&](std::size_t i) {
    return i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80;
  };
  const auto triple = [&](std::size_t i, char quote) {
    return std::string_view(text).substr(i).starts_with(quote == '"' ? std::string_view(R"(""")")
                                                                     : std::string_view("'''"));
  };
  // On success `i` is left on the last closing quote, and the loop's own ++i steps past it. With
  // a"""""  the first two quotes are content, and all five are consumed here.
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
  // A leading byte order mark is skipped, since its bytes would be refused as non-ASCII in code.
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
          // Steps over the rest of the opening quotes, which would otherwise count towards the
          // closing ones.
          if (multi) i += 2;
          quote_ok = false;
        } else if (c == '=') {
          // Only the first "=" after a key opens a value; in "a = = " the second finds `key` false
          // and allows no quote.
          quote_ok = key;
          key = false;
        } else if (c == '[' || c == '{') {
          brackets += c;
          // "{" is followed by a key, while "[" keeps what stood before: a header at the start of
          // a line, an array after "=".
          key = key || c == '{';
        } else if (c == ',') {
          quote_ok = true;
          key = brackets.ends_with('{');
        } else if (c == ']' || c == '}') {
          if (!brackets.empty()) brackets.pop_back();
          key = quote_ok = false;
        } else if (c == '\n') {
          quote_ok = true;
          // Inside an open array a new line still expects a value, so `key` is set only outside
          // brackets.
          key = key || brackets.empty();
        } else if (c == '.') {
          // A dot may be followed by a quoted part in a key, as in a."b", but not in a number.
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
          // No white space follows, so this is an ordinary escape; its character is skipped and an
          // escaped quote cannot help close the string.
          if (next == i + 1) {
            ++i;
            break;
          }
          // Only the first character after the break is replaced, lead byte and continuation bytes
          // alike: "\xC3\xA9" becomes "xx".
          for (std::size_t k = next; non_ascii(k) && (k == next || (text[k] & 0xC0) == 0x80); ++k)
            text[k] = 'x';
          // The loop resumes at `next`, which may be the closing quotes.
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

}  // namespace kelvanto::app::agent_connect
