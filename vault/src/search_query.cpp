/*
 * Turns a typed search into an FTS5 match expression. Text outside double quotes is split into
 * words that match as prefixes, while text inside them becomes one phrase. The terms are quoted,
 * so FTS5 does not read words such as OR in them as operators, and they are joined by spaces,
 * which FTS5 takes as AND.
 */
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/search.hpp"

namespace kelvanto::vault {
namespace {

namespace unicode = base::unicode;

// FTS5 ends a query string at a NUL, so a NUL separates words like white space does.
bool is_separator(char32_t c) {
  return c == U'\0' || unicode::is_white_space(c);
}

bool has_alphanumeric(std::string_view text) {
  std::size_t pos = 0;
  while (std::optional<char32_t> c = unicode::next_scalar(text, pos)) {
    if (unicode::is_alphanumeric(*c)) return true;
  }
  return false;
}

// Between double quotes, inner quotes doubled: FTS5 then reads the text as one string token.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void append_phrase(std::string_view buffer, std::vector<std::string>& terms) {
  const std::string_view phrase = unicode::trim(buffer);
  if (!phrase.empty() && has_alphanumeric(phrase)) terms.push_back(quoted(phrase));
}

}  // namespace

void fts_match_query(std::string_view text, std::vector<std::string>& terms) {
  std::size_t pos = 0;
  std::size_t word_start = 0;
  auto flush = [&](std::size_t end) {
    // The star stands outside the quotes, where FTS5 reads it as a prefix mark: `foo bar` gives
    // `"foo"*` and `"bar"*`. A word of punctuation alone gives no term.
    const std::string_view word = text.substr(word_start, end - word_start);
    if (has_alphanumeric(word)) terms.push_back(quoted(word) + "*");
  };
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = *unicode::next_scalar(text, pos);
    if (is_separator(c)) {
      flush(begin);
      word_start = pos;
    }
  }
  flush(text.size());
}

std::size_t search_term_count(std::string_view expression) {
  if (expression.empty()) return 0;
  // Terms are quoted strings (inner quotes doubled) joined by single spaces.
  std::size_t terms = 1;
  // A doubled inner quote flips this twice and so leaves it unchanged. In `"a b" "c"*` only the
  // space between the two terms counts, which gives 2.
  bool quoted_text = false;
  for (const char c : expression) {
    if (c == '"') quoted_text = !quoted_text;
    if (c == ' ' && !quoted_text) ++terms;
  }
  return terms;
}

std::string fts_match_expression(std::string_view query) {
  std::vector<std::string> terms;
  std::string buffer;
  bool in_phrase = false;
  // Going byte by byte is enough, since in valid UTF-8 a quote byte is never part of a longer
  // character.
  for (char c : base::unicode::to_valid_utf8(query)) {
    if (c == '\0') c = ' ';
    if (c != '"') {
      buffer += c;
      continue;
    }
    if (in_phrase) {
      append_phrase(buffer, terms);
    } else {
      fts_match_query(buffer, terms);
    }
    buffer.clear();
    in_phrase = !in_phrase;
  }
  // Text after a quote that is never closed is read as plain words: `"foo bar` gives `"foo"*
  // "bar"*`.
  fts_match_query(buffer, terms);

  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += ' ';
    expression += term;
  }
  return expression;
}

}  // namespace kelvanto::vault
