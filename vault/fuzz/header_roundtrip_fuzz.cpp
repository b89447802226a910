// The header writer's round trip: values taken from the input (a whole note file's header, or
// texts and a YAML value cut from it) written as a note file read back between their fences as
// the same header, with either line end.
#include "fuzz_support.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/fences.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace {

namespace yaml = kelvanto::base::yaml;
using namespace kelvanto::vault;

// The input cut at each "\x1f": title, tags, participants, then extra values, the last one read
// as YAML when it parses.
Frontmatter from_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\x1f', start);
    pieces.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Frontmatter header;
  header.id = "01J0000000000000000000000A";
  header.title = std::string(pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string piece(pieces[i]);
    switch (i % 4) {
      case 1:
        header.tags.push_back(piece);
        break;
      case 2:
        header.participants.push_back(piece);
        break;
      case 3:
        header.extra.push_back({yaml::Node::string("text_" + std::to_string(i)), yaml::Node::string(piece)});
        break;
      default:
        if (auto value = yaml::parse(piece))
          header.extra.push_back({yaml::Node::string("value_" + std::to_string(i)), *value});
    }
  }
  return header;
}

void round_trip(const Frontmatter& header, std::string_view body, bool crlf) {
  auto rendered = render_frontmatter(header);
  if (!rendered) return;  // not UTF-8, or a repeated key
  auto file = join_fences(*rendered, body, crlf);
  kelvanto::fuzz::require(file.has_value(), "a written header splits back whole between its fences");
  const auto fenced = split_fences(*file);
  kelvanto::fuzz::require(fenced.has_value() && fenced->body == body, "the body follows the closing fence");
  auto again = parse_frontmatter(fenced->header);
  kelvanto::fuzz::require(again.has_value(), "a written header reads back");
  Frontmatter expected = header;
  expected.schema_version = again->schema_version;
  kelvanto::fuzz::require(*again == expected, "a written header keeps its values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelvanto::fuzz::as_text(data, size);
  const bool crlf = size > 0 && (data[0] & 1) != 0;
  if (const auto fenced = split_fences(text)) {
    if (auto header = parse_frontmatter(fenced->header)) round_trip(*header, fenced->body, crlf);
  }
  round_trip(from_pieces(text), "\n## My notes\n", crlf);
  return 0;
}
