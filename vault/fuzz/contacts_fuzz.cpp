// A contact file as the contacts folder reads it: fences, then the contact header; an accepted
// header renders to text that reads back.
#include "fuzz_support.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/fences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::vault;
  const auto text = kelvanto::fuzz::as_text(data, size);
  const auto fenced = split_fences(text);
  auto header = parse_contact_frontmatter(fenced ? std::string_view(fenced->header) : text);
  if (!header) return 0;
  auto rendered = render_contact_frontmatter(*header);
  if (!rendered) return 0;
  auto again = parse_contact_frontmatter(*rendered);
  kelvanto::fuzz::require(again.has_value(), "rendered contact header reads back");
  return 0;
}
