/*
 * Turns YAML text into one Node tree by pulling libyaml events and descending recursively through
 * collections. A single Event is refilled throughout, so whatever must survive the next read is
 * copied out first. Anchored nodes are stored as finished copies, and an alias inserts another
 * copy after its size and depth are checked against the limits. The first error ends the read and
 * is passed up unchanged.
 */
#include <fmt/format.h>
#include <yaml.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::base::yaml {

namespace {

std::string mark_text(const yaml_mark_t& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

// A mark of 0, 0 is taken as "no position", since libyaml leaves unset marks zeroed. An error at
// the very first character is therefore reported without a position too.
bool is_start(const yaml_mark_t& mark) {
  return mark.line == 0 && mark.column == 0;
}

// libyaml's problem, its position and its context, in the form serde_yaml prints them.
Error syntax_error(const yaml_parser_t& parser) {
  std::string text = parser.problem ? parser.problem : "unknown YAML error";
  if (!is_start(parser.problem_mark)) {
    text += " at " + mark_text(parser.problem_mark);
  } else if (parser.problem_offset != 0) {
    // Reader errors, such as invalid UTF-8, come with a byte offset instead of a mark.
    text += fmt::format(" at position {}", parser.problem_offset);
  }
  if (parser.context) {
    text += fmt::format(", {}", parser.context);
    if (!is_start(parser.context_mark) && (parser.context_mark.line != parser.problem_mark.line ||
                                           parser.context_mark.column != parser.problem_mark.column)) {
      text += " at " + mark_text(parser.context_mark);
    }
  }
  return Error{ErrorKind::syntax, std::move(text)};
}

Error error_at(ErrorKind kind, std::string_view message, const yaml_mark_t& mark) {
  std::string text(message);
  if (!is_start(mark)) text += " at " + mark_text(mark);
  return Error{kind, std::move(text)};
}

// Owns the memory libyaml attaches to an event. Refilling or destroying it frees the anchor, tag
// and scalar text, so pointers into it last only until the next fill().
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  yaml_event_t* fill() {
    if (filled_) yaml_event_delete(&event_);
    // Set before the parser runs; that is fine even when parsing fails, because yaml_parser_parse
    // zeroes the event first and deleting a zeroed event frees nothing.
    filled_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::plain;
  }
}

// A missing anchor or tag becomes the empty string, which the rest of the reader treats as "none".
std::string text_of(const yaml_char_t* text) {
  return text ? reinterpret_cast<const char*>(text) : "";
}

Mark mark_of(const yaml_mark_t& mark) {
  return Mark{mark.line, mark.column};
}

// A node with the size and height it brings when an alias repeats it.
struct Built {
  Node node;
  // Includes the node itself and everything below it, with aliases counted at full size: [a, b]
  // has count 3 and height 2.
  std::size_t count = 1;
  std::size_t height = 1;
};

class Reader {
 public:
  Reader(std::string_view text, const Limits& limits) : limits_(limits) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps this pointer and does not copy the input, so the text must stay alive until
    // document() has returned.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { yaml_parser_delete(&parser_); }

  // Expects stream start, document start, the root's events, document end, then stream end. Empty
  // input goes straight from stream start to stream end and fails the document start check.
  std::expected<Node, Error> document() {
    Event event;
    if (auto ok = next(event); !ok) return std::unexpected(ok.error());
    if (event->type == YAML_STREAM_START_EVENT) {
      if (auto ok = next(event); !ok) return std::unexpected(ok.error());
    }
    if (event->type != YAML_DOCUMENT_START_EVENT) {
      return std::unexpected(Error{ErrorKind::document, "EOF while parsing a value"});
    }
    if (auto ok = next(event); !ok) return std::unexpected(ok.error());
    auto root = node(event, 1);
    if (!root) return std::unexpected(root.error());
    if (auto ok = next(event); !ok) return std::unexpected(ok.error());  // document end
    // Reading one event further exposes a second document, and also any syntax error in what
    // follows the first.
    if (auto ok = next(event); !ok) return std::unexpected(ok.error());
    if (event->type == YAML_DOCUMENT_START_EVENT) {
      return std::unexpected(Error{
          ErrorKind::document, "deserializing from YAML containing more than one document is not supported"});
    }
    return std::move(root->node);
  }

 private:
  std::expected<void, Error> next(Event& event) {
    if (!yaml_parser_parse(&parser_, event.fill())) return std::unexpected(syntax_error(parser_));
    return {};
  }

  // On entry the event already holds the node's first event; on success it holds the node's last
  // one, so the caller must call next() before reading a sibling. The root has depth 1.
  std::expected<Built, Error> node(Event& event, std::size_t depth) {
    const yaml_mark_t start = event->start_mark;
    switch (event->type) {
      case YAML_ALIAS_EVENT:
        return alias(text_of(event->data.alias.anchor), start, depth);
      case YAML_SCALAR_EVENT: {
        const auto& s = event->data.scalar;
        // The length is passed explicitly because an escape such as "\0" can put a zero byte
        // inside the value.
        Built built{Node::scalar(std::string(reinterpret_cast<const char*>(s.value), s.length),
                                 style_of(s.style), text_of(s.tag))};
        built.node.set_mark(mark_of(start));
        // The mark is set before this, so nodes repeated by an alias carry the position of the
        // anchored original, not of the alias.
        remember(text_of(s.anchor), built);
        return built;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return collection(event, depth);
      default:
        return std::unexpected(error_at(ErrorKind::syntax, "unexpected event", start));
    }
  }

  std::expected<Built, Error> collection(Event& event, std::size_t depth) {
    const yaml_mark_t start = event->start_mark;
    // Checked before any child is read, which bounds the recursion. With max_depth 2, [[x]] passes
    // and [[[x]]] fails at its third bracket.
    if (depth > limits_.max_depth)
      return std::unexpected(error_at(ErrorKind::limit, "recursion limit exceeded", start));
    const bool is_mapping = event->type == YAML_MAPPING_START_EVENT;
    const yaml_char_t* anchor_text =
        is_mapping ? event->data.mapping_start.anchor : event->data.sequence_start.anchor;
    const yaml_char_t* tag_text = is_mapping ? event->data.mapping_start.tag : event->data.sequence_start.tag;
    // Copied now because the loop below refills the event, while the anchor is needed only after
    // the end event.
    std::string anchor = text_of(anchor_text);
    Built built{is_mapping ? Node::mapping() : Node::sequence()};
    built.node.set_tag(text_of(tag_text));
    built.node.set_mark(mark_of(start));
    const auto end_type = is_mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
    for (;;) {
      if (auto ok = next(event); !ok) return std::unexpected(ok.error());
      if (event->type == end_type) break;
      auto child = node(event, depth + 1);
      if (!child) return std::unexpected(child.error());
      absorb(built, *child);
      if (!is_mapping) {
        built.node.items().push_back(std::move(child->node));
        continue;
      }
      // In a mapping the child just read is a key, and its value has to follow before the pair can
      // be stored.
      if (auto ok = next(event); !ok) return std::unexpected(ok.error());
      auto value = node(event, depth + 1);
      if (!value) return std::unexpected(value.error());
      absorb(built, *value);
      built.node.entries().push_back(Entry{std::move(child->node), std::move(value->node)});
    }
    // Registering only the finished collection rules out cycles: in "&a [*a]" the inner alias
    // finds no anchor, or an earlier one of the same name.
    remember(anchor, built);
    return built;
  }

  static void absorb(Built& parent, const Built& child) {
    parent.count += child.count;
    parent.height = std::max(parent.height, child.height + 1);
  }

  // expanded_ sums the nodes brought in by aliases over the whole document, which stops nested
  // aliases from multiplying without bound. If an anchored list has count 11, ten aliases to it
  // add 110. Both limits are tested before the target is copied.
  std::expected<Built, Error> alias(const std::string& anchor, const yaml_mark_t& mark, std::size_t depth) {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) return std::unexpected(error_at(ErrorKind::syntax, "unknown anchor", mark));
    const Built& target = found->second;
    expanded_ += target.count;
    if (expanded_ > limits_.max_nodes) {
      return std::unexpected(Error{ErrorKind::limit, "repetition limit exceeded"});
    }
    // The alias takes the first level itself: a target of height 2 at depth 3 reaches level 3 - 1
    // + 2 = 4.
    if (depth - 1 + target.height > limits_.max_depth) {
      return std::unexpected(error_at(ErrorKind::limit, "recursion limit exceeded", mark));
    }
    return target;
  }

  // A reused anchor name replaces the earlier node, so an alias refers to the latest definition
  // before it.
  void remember(const std::string& anchor, const Built& built) {
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, built);
  }

  yaml_parser_t parser_;
  Limits limits_;
  std::size_t expanded_ = 0;
  std::unordered_map<std::string, Built> anchors_;
};

}  // namespace

std::expected<Node, Error> parse(std::string_view text, const Limits& limits) {
  Reader reader(text, limits);
  return reader.document();
}

}  // namespace kelvanto::base::yaml
