#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// A Markdown file with a YAML header between two "---" fence lines.
struct FencedText {
  std::string header;  // the header lines, each followed by "\n"
  std::string body;    // everything after the closing fence's line end, as stored
};

// Splits at the fences: the first line and the closing line must each be "---" once
// surrounding white space is removed; a line's trailing "\r" is not part of it. Nothing when
// either fence is missing (a byte-order mark or a blank line before the first fence included).
// A line inside a block scalar ("key: |" and the lines indented deeper than the key) is part
// of the header even when it trims to "---"; a header with no other closing fence ends at the
// first such line, as before.
std::optional<FencedText> split_fences(std::string_view text);

// True when the text's first line ends in "\r\n".
bool starts_with_crlf_line(std::string_view text);

// The file's text: the fence, the header (YAML ending in "\n"), the fence and the body as given;
// with `crlf` the fences and header lines end in "\r\n". A text that would not split back into
// this header and body is refused (`Yaml`), so no writer leaves a file its reader cuts short.
std::expected<std::string, VaultError> join_fences(std::string_view header, std::string_view body, bool crlf);

}  // namespace kelvanto::vault
