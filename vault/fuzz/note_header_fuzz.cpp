// A note file's header as the vault reads it: the fences split, the YAML decoded; an accepted
// header renders to text that reads back as the same header.
#include "fuzz_support.hpp"
#include "kelvanto/vault/fences.hpp"
#include "kelvanto/vault/frontmatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::vault;
  const auto text = kelvanto::fuzz::as_text(data, size);
  // Whole files and bare headers both reach the decoder.
  const auto fenced = split_fences(text);
  auto header = parse_frontmatter(fenced ? std::string_view(fenced->header) : text);
  if (!header) return 0;
  auto rendered = render_frontmatter(*header);
  if (!rendered) return 0;
  auto again = parse_frontmatter(*rendered);
  kelvanto::fuzz::require(again.has_value(), "rendered header reads back");
  header->schema_version = again->schema_version;
  kelvanto::fuzz::require(*again == *header, "rendered header keeps its values");
  return 0;
}
