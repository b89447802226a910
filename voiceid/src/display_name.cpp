/*
 * Splits a name on Unicode white space and rejoins the words with single spaces, so a name made
 * only of spaces becomes empty.
 */
#include "kelvanto/voiceid/display_name.hpp"

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::voiceid {

std::string normalize_display_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  auto flush = [&](std::size_t end) {
    if (end > word_start) {
      if (!out.empty()) out += ' ';
      out.append(name.substr(word_start, end - word_start));
    }
  };
  while (pos < name.size()) {
    const std::size_t at = pos;
    const auto c = base::unicode::next_scalar(name, pos);
    // If decoding stops early, the final flush still appends the rest unchanged.
    if (!c) break;
    if (base::unicode::is_white_space(*c)) {
      // The word ends where the white space began; consecutive spaces give empty words, which
      // `flush` ignores.
      flush(at);
      word_start = pos;
    }
  }
  flush(name.size());
  return out;
}

}  // namespace kelvanto::voiceid
