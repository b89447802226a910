// The reply id of one agent line, as the message handler takes it.
#include "fuzz_support.hpp"
#include "kelvanto/mcp_audit/json_text.hpp"
#include "kelvanto/mcp/jsonrpc.hpp"
#include "kelvanto/mcp/request_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::mcp;
  using kelvanto::fuzz::require;
  const auto line = kelvanto::fuzz::as_text(data, size);
  auto message = parse_json_text(line);
  if (!message) return 0;
  const auto id = reply_id(*message, line);
  if (!id) return 0;
  // The id goes into the reply verbatim: it has to be one JSON number, string or null.
  const auto back = parse_json_text(id->json);
  require(back.has_value(), "a reply id that is not JSON");
  require(back->is_number() || back->is_string() || back->is_null(), "a reply id of a kind JSON-RPC forbids");
  if (message->is_object() && message->contains("id") && !back->is_number()) {
    require(*back == (*message)["id"], "a string or null reply id changed");
  }
  require(parse_json_text(jsonrpc_error(*id, kInvalidParams, "x")).has_value(), "a reply that is not JSON");
  return 0;
}
