#include "kelvanto/vault/fences.hpp"

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

namespace {

struct Line {
  std::string_view text;  // without "\n" and a trailing "\r"
  std::size_t next = 0;   // where the following line starts (past the "\n"), or the text's size
};

Line line_at(std::string_view text, std::size_t start) {
  std::size_t end = text.find('\n', start);
  Line line;
  line.next = end == std::string_view::npos ? text.size() : end + 1;
  line.text = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
  if (line.text.ends_with('\r')) line.text.remove_suffix(1);
  return line;
}

bool is_fence(std::string_view line) {
  return base::unicode::trim(line) == "---";
}

}  // namespace

std::optional<FencedText> split_fences(std::string_view text) {
  Line first = line_at(text, 0);
  if (!is_fence(first.text)) return std::nullopt;
  FencedText result;
  for (std::size_t start = first.next; start < text.size();) {
    Line line = line_at(text, start);
    if (is_fence(line.text)) {
      result.body = std::string(text.substr(line.next));
      return result;
    }
    result.header.append(line.text);
    result.header += '\n';
    start = line.next;
  }
  return std::nullopt;
}

}  // namespace kelvanto::vault
