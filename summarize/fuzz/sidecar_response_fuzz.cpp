// The companion's reply line: read as a summary reply and as a generation reply.
#include "fuzz_support.hpp"
#include "kelvanto/summarize/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelvanto::fuzz::as_text(data, size);
  if (auto reply = kelvanto::summarize::decode_sidecar_response(text); reply && reply->summary) {
    (void)reply->summary->is_empty();
  } else if (!reply) {
    (void)reply.error().to_string();
  }
  if (auto reply = kelvanto::summarize::decode_generate_response(text); !reply)
    (void)reply.error().to_string();
  return 0;
}
