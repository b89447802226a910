/*
 * Handles UTF-8 text by Unicode scalar: classifying, trimming, counting, cutting, lower-casing and
 * converting, with ICU supplying the character data. next_scalar is the shared reader: it moves a
 * byte position forward and reports ill-formed input as U+FFFD, so loops built on it carry on past
 * bad bytes. append_utf8 is its counterpart for writing, and together they make to_valid_utf8,
 * which to_lower runs before handing text to ICU.
 */
#include "kelvanto/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>

namespace kelvanto::base::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale: no Turkish or Lithuanian special rules.
UCaseMap* root_case_map() {
  // Opened once, on first use, and shared by later calls; initialization of a local static is
  // thread-safe.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* created = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) std::abort();
    return std::unique_ptr<UCaseMap, CaseMapCloser>(created);
  }();
  return map.get();
}

}  // namespace

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  // The Alphabetic property does not cover digits, so the three number categories are added: '7'
  // counts, and so does '½'.
  const auto type = u_charType(code);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Reads the scalar at pos and moves pos past it; at the end it returns nothing and leaves pos
// alone. A U+FFFD result may be a real U+FFFD in the text or an ill-formed sequence, and the
// result alone does not tell which.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  pos = static_cast<std::size_t>(index);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = next_scalar(text, next);
    // An invalid byte is not White_Space, even though it reads as U+FFFD.
    if (!c || *c == kReplacement || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

// Read from the back, so a long text costs what its trailing space costs: no scalar spans an ASCII
// byte, so each run of other bytes after one (or from the start) decodes as a reading of the whole
// text from the front decodes it.
std::string_view trim_end(std::string_view text) {
  std::size_t stop = text.size();  // what follows is white space
  while (stop > 0) {
    std::size_t start = stop;
    while (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0x80) --start;
    // end becomes the position after the last scalar in this run that is not white space; if it
    // stays at start, the run is empty or all white space and the ASCII byte before it decides.
    std::size_t end = start;
    for (std::size_t pos = start; pos < stop;) {
      const auto c = next_scalar(text, pos);
      if (*c == kReplacement || !is_white_space(*c)) end = pos;
    }
    if (end > start) return text.substr(0, end);
    if (start == 0) return text.substr(0, 0);
    if (!is_white_space(static_cast<unsigned char>(text[start - 1]))) return text.substr(0, start);
    // For 'a', space, U+00A0, space (5 bytes), stop goes 5, 4, 1, and then 'a' ends the search
    // with one byte kept.
    stop = start - 1;
  }
  return text.substr(0, 0);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string to_lower(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  // Lower-casing can lengthen text: U+0130 takes 2 bytes and becomes 3. If the guess is too small,
  // ICU reports the length needed and the second attempt uses that.
  std::string out(valid.size() + valid.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<std::int32_t>(out.size()), valid.data(),
                             static_cast<std::int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // A buffer of exactly this length leaves no room for a terminator, which ICU reports as a
      // warning, and U_FAILURE ignores warnings.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) std::abort();
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  std::abort();
}

bool is_valid_utf8(std::string_view text) {
  // ICU counts in int32_t, so longer text is checked in pieces, each cut before a lead byte (a
  // run of four continuation bytes is invalid anyway and fails at the start of the next piece).
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (text.size() > kPiece) {
    std::size_t cut = kPiece;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    // The piece is at most kPiece long, so this call skips the loop and recursion goes one level
    // deep.
    if (!is_valid_utf8(text.substr(0, cut))) return false;
    text.remove_prefix(cut);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (const auto c = next_scalar(text, pos)) append_utf8(out, *c);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (next_scalar(text, pos)) ++count;
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  // next_scalar does the work inside the condition, so the cut lands between scalars; the limit is
  // tested first so that pos stays put once it is reached.
  for (std::size_t i = 0; i < max_scalars && next_scalar(text, pos); ++i) {
  }
  return text.substr(0, pos);
}

std::vector<char32_t> to_scalars(std::string_view text) {
  std::vector<char32_t> out;
  // A scalar takes at least one byte, so the vector does not have to grow.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto c = next_scalar(text, pos)) out.push_back(*c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace kelvanto::base::unicode
