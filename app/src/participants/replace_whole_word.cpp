/*
 * Replaces a word in UTF-8 text in one pass from left to right. Each match is checked against its
 * neighbours in the source text, not in the output, so inserted text never affects later matches.
 */
#include "replace_whole_word.hpp"

#include <optional>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::participants {
namespace {

bool is_word_char(char32_t c) {
  return c == U'_' || base::unicode::is_alphanumeric(c);
}

// The character that ends just before `pos`.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Steps back over continuation bytes to the lead byte: for a two-byte character ending at pos 2,
  // start goes from 1 to 0.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return base::unicode::next_scalar(text, start);
}

}  // namespace

std::pair<std::string, bool> replace_whole_word(std::string_view text, std::string_view old, std::string_view new_text) {
  // An empty `old` would match everywhere without advancing `pos`.
  if (old.empty() || old == new_text) return {std::string(text), false};
  std::string out;
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos).starts_with(old)) {
      const auto before = char_before(text, pos);
      std::size_t after_pos = pos + old.size();
      const auto after = base::unicode::next_scalar(text, after_pos);
      if ((!before || !is_word_char(*before)) && (!after || !is_word_char(*after))) {
        out += new_text;
        pos += old.size();
        replaced = true;
        continue;
      }
    }
    // Copies a whole character, so `pos` stays on character boundaries.
    const std::size_t start = pos;
    (void)base::unicode::next_scalar(text, pos);
    out.append(text.substr(start, pos - start));
  }
  return {std::move(out), replaced};
}

}  // namespace kelvanto::app::participants
