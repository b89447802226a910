#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::vault {

// A Markdown file with a YAML header between two "---" fence lines.
struct FencedText {
  std::string header;  // the header lines, each followed by "\n"
  std::string body;    // everything after the closing fence's line end, as stored
};

// Splits at the fences: the first line and the closing line must each be "---" once
// surrounding white space is removed; a line's trailing "\r" is not part of it. Nothing when
// either fence is missing (a byte-order mark or a blank line before the first fence included).
std::optional<FencedText> split_fences(std::string_view text);

}  // namespace kelvanto::vault
