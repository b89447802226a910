#include <fmt/format.h>

#include <string>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/base/yaml.hpp"
#include "yaml_resolve.hpp"

namespace kelvanto::base::yaml {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
// libyaml refuses implicit keys longer than 1024 characters; longer ones use "? ".
constexpr std::size_t kMaxImplicitKey = 1000;

// Decodes one UTF-8 sequence at `i`; returns the code point and advances, or -1 when invalid.
long next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || i + length > s.size()) return -1;
  long cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += length;
  return cp;
}

// Characters a YAML stream may carry raw, apart from tab and line feed which callers handle.
bool printable(long cp) {
  return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || cp >= 0x10000;
}

struct TextScan {
  bool valid = true;
  bool line_feed = false;
  bool tab = false;
  bool needs_escape = false;  // anything that only double quotes can carry
};

TextScan scan(std::string_view text) {
  TextScan result;
  for (std::size_t i = 0; i < text.size();) {
    long cp = next_code_point(text, i);
    if (cp < 0) {
      result.valid = false;
      return result;
    }
    if (cp == '\n') {
      result.line_feed = true;
    } else if (cp == '\t') {
      result.tab = true;
    } else if (!printable(cp) || cp == 0x2028 || cp == 0x2029) {
      // libyaml reads the Unicode line and paragraph separators as line breaks.
      result.needs_escape = true;
    }
  }
  return result;
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// Whether the text stands as a plain scalar on one line of block YAML and reads back as that
// text by its syntax (what it resolves to is the callers' concern). `-`, `?` and `:` may lead
// when a non-space follows, as in "-a", only for `loose`.
bool plain_syntax(std::string_view text, bool loose) {
  if (text.empty() || text.starts_with("---") || text.starts_with("...")) return false;
  const bool indicator_ok = loose && text.size() > 1 &&
                            std::string_view("-?:").find(text.front()) != std::string_view::npos &&
                            !is_space(text[1]);
  if (!indicator_ok && std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos)
    return false;
  if (is_space(text.front()) || is_space(text.back()) || text.back() == ':') return false;
  return text.find(": ") == std::string_view::npos && text.find(":\t") == std::string_view::npos &&
         text.find(" #") == std::string_view::npos && text.find("\t#") == std::string_view::npos;
}

bool plain_allowed(std::string_view text) {
  return plain_syntax(text, false) && !plain_reads_as_non_string(text);
}

// A line that trims to "---" would close a note's header, whatever YAML makes of it.
bool has_fence_line(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (unicode::trim(text.substr(start, end - start)) == "---") return true;
    start = end + 1;
  }
  return false;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    long cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (printable(cp)) {
          out.append(text.substr(start, i - start));
        } else if (cp <= 0xFF) {
          out += fmt::format("\\x{:02X}", cp);
        } else {
          out += fmt::format("\\u{:04X}", cp);
        }
    }
  }
  out += '"';
  return out;
}

// "|", "|-" or "|+" by the line breaks at the end, with an indentation indicator when the text
// starts with white space or a break (so the reader cannot guess the indentation).
std::string literal(std::string_view text, std::size_t indent) {
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string out = "|";
  if (text.front() == ' ' || text.front() == '\t' || text.front() == '\n') out += '2';
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += '\n';
  std::string_view body = text.substr(0, text.size() - trailing);
  const std::string pad(indent, ' ');
  for (std::size_t start = 0;;) {
    std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += pad;
    out.append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t k = 1; k < trailing; ++k) out += '\n';
  return out;
}

bool is_uri_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-#;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
}

std::string escape_tag(std::string_view text, std::string_view also_allowed) {
  std::string out;
  for (char c : text) {
    if (is_uri_char(c) || also_allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string tag_text(std::string_view tag) {
  if (tag.starts_with(kCoreTag)) return "!!" + escape_tag(tag.substr(kCoreTag.size()), "");
  if (tag.starts_with("!")) return "!" + escape_tag(tag.substr(1), "");
  return "!<" + escape_tag(tag, ",[]!") + ">";
}

class Writer {
 public:
  std::expected<std::string, Error> document(const Node& node) {
    if (auto ok = top(node); !ok) return std::unexpected(ok.error());
    return std::move(out_);
  }

 private:
  std::expected<void, Error> top(const Node& node) {
    std::string prefix = node.tag().empty() ? "" : tag_text(node.tag());
    if (node.is_scalar() || empty_collection(node)) {
      auto text = inline_form(node, 0);
      if (!text) return std::unexpected(text.error());
      out_ += *text;
      return {};
    }
    if (!prefix.empty()) out_ += prefix + "\n";
    return block(node, 0);
  }

  static bool empty_collection(const Node& node) {
    return (node.is_sequence() && node.items().empty()) || (node.is_mapping() && node.entries().empty());
  }

  // A scalar or an empty collection, tag first, ending in a line break; literal blocks put
  // their lines at `indent` + 2.
  std::expected<std::string, Error> inline_form(const Node& node, std::size_t indent) {
    std::string out = node.tag().empty() ? "" : tag_text(node.tag()) + " ";
    if (node.is_sequence()) return out + "[]\n";
    if (node.is_mapping()) return out + "{}\n";
    auto text = scalar(node, indent + 2, false);
    if (!text) return std::unexpected(text.error());
    out += *text;
    if (out.back() != '\n') out += '\n';
    return out;
  }

  static std::expected<std::string, Error> scalar(const Node& node, std::size_t content_indent, bool is_key) {
    Node::Value value = node.value();
    auto* text = std::get_if<std::string_view>(&value);
    if (!text) return node.is_null() ? std::string("null") : node.text();
    TextScan found = scan(*text);
    if (!found.valid) return std::unexpected(Error{ErrorKind::emit, "text is not valid UTF-8"});
    if (found.needs_escape) return double_quoted(*text);
    if (found.line_feed) {
      bool only_breaks = text->find_first_not_of('\n') == std::string_view::npos;
      if (is_key || only_breaks || has_fence_line(*text)) return double_quoted(*text);
      return literal(*text, content_indent);
    }
    // A plain scalar that was read stays as it was written: "due: 2026-02-13" and "done: yes"
    // mean to other readers what they meant before.
    if (node.style() == ScalarStyle::plain && plain_syntax(*text, true)) return std::string(*text);
    if (!found.tab && plain_allowed(*text)) return std::string(*text);
    return single_quoted(*text);
  }

  // A non-empty collection, every line indented by `indent`.
  std::expected<void, Error> block(const Node& node, std::size_t indent) {
    const std::string pad(indent, ' ');
    if (node.is_sequence()) {
      for (const Node& item : node.items()) {
        out_ += pad + "-";
        if (auto ok = after_indicator(item, indent); !ok) return ok;
      }
      return {};
    }
    for (const Entry& entry : node.entries()) {
      out_ += pad;
      if (auto ok = key(entry, indent); !ok) return ok;
    }
    return {};
  }

  std::expected<void, Error> key(const Entry& entry, std::size_t indent) {
    if (entry.key.is_scalar()) {
      auto text = scalar(entry.key, indent + 2, true);
      if (!text) return std::unexpected(text.error());
      std::string prefix = entry.key.tag().empty() ? "" : tag_text(entry.key.tag()) + " ";
      if (prefix.size() + text->size() <= kMaxImplicitKey) {
        out_ += prefix + *text + ":";
        return after_key(entry.value, indent);
      }
    }
    out_ += "?";
    if (auto ok = after_indicator(entry.key, indent); !ok) return ok;
    out_ += std::string(indent, ' ') + ":";
    return after_indicator(entry.value, indent);
  }

  // After "key:": scalars on the same line, sequences at the key's indentation, mappings two deeper.
  std::expected<void, Error> after_key(const Node& value, std::size_t indent) {
    if (value.is_scalar() || empty_collection(value)) {
      auto text = inline_form(value, indent);
      if (!text) return std::unexpected(text.error());
      out_ += " " + *text;
      return {};
    }
    if (!value.tag().empty()) out_ += " " + tag_text(value.tag());
    out_ += "\n";
    return block(value, value.is_sequence() ? indent : indent + 2);
  }

  // After "-", "?" or ":" at column `indent`: an untagged collection starts on the same line.
  std::expected<void, Error> after_indicator(const Node& item, std::size_t indent) {
    if (item.is_scalar() || empty_collection(item)) {
      auto text = inline_form(item, indent);
      if (!text) return std::unexpected(text.error());
      out_ += " " + *text;
      return {};
    }
    if (!item.tag().empty()) {
      out_ += " " + tag_text(item.tag()) + "\n";
      return block(item, indent + 2);
    }
    out_ += " ";
    std::size_t first_line = out_.size();
    if (auto ok = block(item, indent + 2); !ok) return ok;
    out_.erase(first_line, indent + 2);
    return {};
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, Error> emit(const Node& node) {
  return Writer().document(node);
}

}  // namespace kelvanto::base::yaml
