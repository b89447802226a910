// A note's enrichment-cache.json: the strict reader, and what the writer makes of a record it
// accepted reads back to the same text.
#include "fuzz_support.hpp"
#include "kelvanto/app/pipeline/enrichment_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pipeline = kelvanto::app::pipeline;
  using kelvanto::fuzz::require;
  auto read = pipeline::parse_enrichment_cache(kelvanto::fuzz::as_text(data, size));
  if (!read) return 0;
  auto text = pipeline::serialize_enrichment_cache(*read);
  require(text.has_value(), "an accepted cache writes back");
  auto again = pipeline::parse_enrichment_cache(*text);
  require(again.has_value(), "a written cache reads back");
  require(pipeline::serialize_enrichment_cache(*again) == text, "writing twice gives the same text");
  return 0;
}
