// A note header's generated members (action items, decisions, chapters) as YAML, read leniently:
// any document gives JSON arrays that write out, never a crash.
#include "../src/header_readers.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto;
  auto document = base::yaml::parse(fuzz::as_text(data, size));
  if (!document) return 0;
  for (const auto& reader : {retrieval::tools::action_items_json, retrieval::tools::decisions_json,
                             retrieval::tools::chapters_json}) {
    const auto json = reader(&*document);
    fuzz::require(json.is_array(), "a member reads as a list");
    (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
