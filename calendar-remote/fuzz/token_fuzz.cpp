// A stored token or credential document, or a token endpoint's reply: read, and a document that
// reads is written back and read again to the same record. A fault's message never repeats the
// input's string values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvanto/calendar_remote/oauth_client.hpp"
#include "kelvanto/calendar_remote/stored_secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace remote = kelvanto::calendar_remote;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto token = remote::parse_token_document(text)) {
    if (remote::parse_token_document(remote::token_document(*token)) != *token) std::abort();
  }
  if (auto credential = remote::parse_credential_document(text)) {
    auto again = remote::parse_credential_document(remote::credential_document(*credential));
    if (!again || again->username != credential->username || again->password != credential->password)
      std::abort();
  }
  if (auto reply = remote::read_token_reply(text)) {
    if (remote::parse_token_document(remote::token_document(*reply)) != *reply) std::abort();
  }
  return 0;
}
