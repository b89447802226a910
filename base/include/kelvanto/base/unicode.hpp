#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::base::unicode {

// The Unicode White_Space property (not isspace: includes U+0085, U+00A0, U+2028, U+3000, …).
bool is_white_space(char32_t c);

// The Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Text with leading/trailing White_Space characters removed (a view into `text`).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when every character is White_Space (also for empty text).
bool is_blank(std::string_view text);

// Full lower-casing in the root locale: "ẞ" → "ß", "İ" → "i̇" (i + U+0307), a final sigma "Σ"
// becomes "ς". Invalid UTF-8 sequences are replaced by U+FFFD.
std::string to_lower(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view text);

// Number of Unicode scalar values (each invalid byte counts as one).
std::size_t scalar_count(std::string_view text);

// The first `max_scalars` scalar values of `text` (a prefix view; never splits a character).
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Reads the scalar value at `pos` and moves `pos` past it. An invalid sequence yields U+FFFD
// and moves past its maximal invalid subpart. Returns nothing at the end of the text.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

std::vector<char32_t> to_scalars(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

}  // namespace kelvanto::base::unicode
