/*
 * Builds the user text of the chapter-title request and reads the titles back from the model's
 * answer. Excerpts are escaped and cut before they go between the chapter tags. From the reply,
 * the first bracketed span is cut out, parsed as JSON and cleaned title by title; one bad item
 * discards the whole list.
 */
#include "kelvanto/summarize/chapters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::summarize {
namespace {

constexpr std::size_t kTitleScalars = 80;

std::string escape_excerpt(std::string_view excerpt) {
  std::string out;
  bool truncated = false;
  std::size_t pos = 0;
  while (pos < excerpt.size()) {
    const std::size_t start = pos;
    const auto c = base::unicode::next_scalar(excerpt, pos);
    std::string_view piece = excerpt.substr(start, pos - start);
    std::string replacement;
    if (*c == U'&') piece = "&amp;";
    if (*c == U'<') piece = "&lt;";
    if (*c == U'>') piece = "&gt;";
    // Bytes that are not valid UTF-8 decode to U+FFFD and are replaced by that character; one
    // really present in the text passes unchanged. `piece` only views `replacement`, which
    // therefore has to live until the append.
    if (*c == 0xFFFD && piece != "\xEF\xBF\xBD") {
      replacement = base::unicode::to_utf8(*c);
      piece = replacement;
    }
    // Counted after escaping and tested before appending, so no entity or character is split: at
    // 1470 bytes "&amp;" (5) no longer fits. The truncation marker is added on top of the limit.
    if (out.size() + piece.size() > kChapterExcerptBytes) {
      truncated = true;
      break;
    }
    out += piece;
  }
  if (truncated) out += "\n[chapter excerpt truncated]";
  return out;
}

bool is_title_edge(char c) { return c == '"' || c == '\'' || c == '.' || c == ':' || c == ';'; }

std::optional<std::string> clean_title(std::string_view title) {
  title = base::unicode::trim(title);
  while (!title.empty() && is_title_edge(title.front())) title.remove_prefix(1);
  while (!title.empty() && is_title_edge(title.back())) title.remove_suffix(1);
  // A title made only of edge characters, such as "...", counts as missing.
  if (title.empty()) return std::nullopt;
  return std::string(base::unicode::truncate_scalars(title, kTitleScalars));
}

// The end of the JSON array that starts at text[0] (one past its closing bracket), found by
// scanning strings and brackets; none when it never closes.
std::optional<std::size_t> array_end(std::string_view text) {
  // Both bracket kinds share one count; mismatched pairs are left to the parser. In ["a]","b"] the
  // quoted bracket is ignored and the result is 10.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t chapter_titles_token_limit(std::size_t chapters) {
  // 3 chapters give 48, raised to 64; 10 give 160; 20 give 320, lowered to 256.
  return std::clamp<std::uint64_t>(16 * static_cast<std::uint64_t>(chapters), 64, 256);
}

std::string chapter_titles_prompt(std::span<const std::string> excerpts) {
  std::string out =
      fmt::format("Return exactly {} title strings for these consecutive meeting chapters.\n", excerpts.size());
  for (std::size_t i = 0; i < excerpts.size(); ++i) {
    out += fmt::format("\n<chapter index=\"{}\">\n{}\n</chapter>\n", i + 1, escape_excerpt(excerpts[i]));
  }
  return out;
}

std::optional<std::vector<std::string>> parse_chapter_titles(std::string_view reply, std::size_t chapters) {
  const auto open = reply.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view from = reply.substr(open);
  const auto end = array_end(from);
  if (!end) return std::nullopt;
  auto array = base::json::parse(from.substr(0, *end));
  if (!array || !array->is_array()) return std::nullopt;
  const auto& items = array->as_array();
  if (items.size() != chapters) return std::nullopt;
  std::vector<std::string> titles;
  for (const auto& item : items) {
    if (!item.is_string()) return std::nullopt;
    auto title = clean_title(item.as_string());
    if (!title) return std::nullopt;
    titles.push_back(std::move(*title));
  }
  return titles;
}

}  // namespace kelvanto::summarize
