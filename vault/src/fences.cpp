#include "kelvanto/vault/fences.hpp"

#include <optional>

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

std::size_t leading_spaces(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

bool at_blank(std::string_view text, std::size_t i) {
  return i >= text.size() || text[i] == ' ' || text[i] == '\t';
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// Tags and anchors ("!x", "&a") and then a block scalar indicator ("|", ">-", "|2+"), with
// nothing after it but a comment.
bool opens_block_scalar(std::string_view text, std::size_t i) {
  i = skip_blanks(text, i);
  while (i < text.size() && (text[i] == '!' || text[i] == '&')) {
    while (!at_blank(text, i)) ++i;
    i = skip_blanks(text, i);
  }
  if (i >= text.size() || (text[i] != '|' && text[i] != '>')) return false;
  ++i;
  for (int k = 0;
       k < 2 && i < text.size() && std::string_view("+-123456789").find(text[i]) != std::string_view::npos;
       ++k)
    ++i;
  if (i == text.size()) return true;
  if (!at_blank(text, i)) return false;
  i = skip_blanks(text, i);
  return i == text.size() || text[i] == '#';
}

// Where the key that starts at `i` ends: past its closing quote, or at the first ": ".
std::size_t key_end(std::string_view line, std::size_t i) {
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const char quote = line[i];
    for (++i; i < line.size(); ++i) {
      if (quote == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == quote) {
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else {
          return i + 1;
        }
      }
    }
    return std::string_view::npos;
  }
  return line.find(':', i);
}

// The indentation of the node whose value is a block scalar opened on this line ("key: |",
// "- >-", "- key: |2"): the scalar's lines are the ones indented deeper. Nothing when the line
// opens none.
std::optional<std::size_t> block_scalar_parent(std::string_view line) {
  std::size_t i = leading_spaces(line);
  if (i >= line.size() || line[i] == '#') return std::nullopt;
  std::size_t parent = i;
  while (i < line.size() && (line[i] == '-' || line[i] == '?' || line[i] == ':') && at_blank(line, i + 1)) {
    parent = i;
    i = skip_blanks(line, i + 1);
  }
  if (opens_block_scalar(line, i)) return parent;
  const std::size_t key = i;
  for (std::size_t colon = key_end(line, key); colon != std::string_view::npos && colon < line.size();
       colon = line.find(':', colon + 1)) {
    if (line[colon] != ':' || !at_blank(line, colon + 1)) continue;
    if (opens_block_scalar(line, colon + 1)) return key;
    return std::nullopt;
  }
  return std::nullopt;
}

// `yaml_aware`: a line inside a block scalar (indented deeper than its key) is content, even
// when it trims to "---".
std::optional<FencedText> split(std::string_view text, bool yaml_aware) {
  Line first = line_at(text, 0);
  if (!is_fence(first.text)) return std::nullopt;
  FencedText result;
  std::optional<std::size_t> block_parent;
  for (std::size_t start = first.next; start < text.size();) {
    Line line = line_at(text, start);
    start = line.next;
    if (block_parent) {
      if (base::unicode::is_blank(line.text) || leading_spaces(line.text) > *block_parent) {
        result.header.append(line.text);
        result.header += '\n';
        continue;
      }
      block_parent.reset();
    }
    if (is_fence(line.text)) {
      result.body = std::string(text.substr(line.next));
      return result;
    }
    if (yaml_aware) block_parent = block_scalar_parent(line.text);
    result.header.append(line.text);
    result.header += '\n';
  }
  return std::nullopt;
}

}  // namespace

std::optional<FencedText> split_fences(std::string_view text) {
  if (auto fenced = split(text, true)) return fenced;
  // A header whose closing fence is indented under a block scalar reads as it always did.
  return split(text, false);
}

bool starts_with_crlf_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return end != std::string_view::npos && end > 0 && text[end - 1] == '\r';
}

std::expected<std::string, VaultError> join_fences(std::string_view header, std::string_view body,
                                                   bool crlf) {
  const std::string_view line_end = crlf ? "\r\n" : "\n";
  std::string text = "---";
  text += line_end;
  for (std::size_t start = 0; start < header.size();) {
    std::size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    text.append(header.substr(start, end - start));
    text += line_end;
    start = end + 1;
  }
  text += "---";
  text += line_end;
  text += body;
  const std::optional<FencedText> back = split_fences(text);
  const bool whole = header.empty() || header.ends_with('\n');
  if (!back || back->header != (whole ? std::string(header) : std::string(header) + '\n') ||
      back->body != body) {
    return std::unexpected(VaultError::yaml(base::yaml::Error{
        base::yaml::ErrorKind::emit, "the header would not read back whole between its fences"}));
  }
  return text;
}

}  // namespace kelvanto::vault
