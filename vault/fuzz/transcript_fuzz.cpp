// transcript.json: the strict document reader; an accepted document writes back as bytes that
// read as the same document (a confidence that is not finite goes out as null, so as absent).
#include <cmath>

#include "fuzz_support.hpp"
#include "kelvanto/vault/transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::vault::TranscriptDocument;
  auto document = TranscriptDocument::from_json(kelvanto::fuzz::as_text(data, size));
  if (!document) return 0;
  (void)document->is_edited();
  auto bytes = document->to_json();
  if (!bytes) return 0;
  auto again = TranscriptDocument::from_json(std::string_view(*bytes));
  kelvanto::fuzz::require(again.has_value(), "written transcript reads back");
  for (auto& segment : document->segments) {
    if (segment.confidence && !std::isfinite(*segment.confidence)) segment.confidence.reset();
  }
  kelvanto::fuzz::require(*again == *document, "written transcript keeps its values");
  return 0;
}
