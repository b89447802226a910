// The strict JSON reader: any bytes give a value or a typed error; an accepted value writes back
// as text the reader takes again, unchanged.
#include "fuzz_support.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kelvanto::base::json;
  auto value = json::parse(kelvanto::fuzz::as_text(data, size));
  if (!value) return 0;
  const std::string compact = json::write_compact(*value);
  auto again = json::parse(compact);
  kelvanto::fuzz::require(again.has_value(), "written JSON reads back");
  kelvanto::fuzz::require(json::write_compact(*again) == compact, "written JSON is stable");
  (void)json::write_pretty(*value);
  return 0;
}
