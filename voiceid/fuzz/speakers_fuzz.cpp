// A note's speakers.json: the strict reader, and what the writer makes of it reads back unchanged.
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::voiceid;
  using kelvanto::fuzz::require;
  auto parsed = parse_speakers(kelvanto::fuzz::as_text(data, size));
  if (!parsed) return 0;
  auto text = serialize_speakers(parsed->participants);
  require(text.has_value(), "accepted speakers could not be written");
  auto again = parse_speakers(*text);
  require(again.has_value(), "written speakers did not read back");
  // Non-finite suggestion scores are dropped on writing; the second round must then be stable.
  auto text2 = serialize_speakers(again->participants);
  require(text2.has_value() && *text2 == *text, "writing twice gave different text");
  return 0;
}
