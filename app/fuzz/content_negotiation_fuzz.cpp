// The Accept-Encoding and If-None-Match headers the bridge reads when it serves the front end.
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/app/bridge/content_negotiation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::app;
  using kelvanto::fuzz::require;
  const auto header = kelvanto::fuzz::as_text(data, size);
  const bool brotli = accepts_brotli(header);
  // Taking Brotli needs the two letters somewhere; another coding listed first changes nothing.
  if (brotli) require(header.find_first_of("bB") != std::string::npos, "Brotli taken without \"br\"");
  require(accepts_brotli("gzip, " + std::string(header)) == brotli, "a coding before it changed the answer");
  (void)etag_matches(header, "\"0123abcd-10\"");
  require(!etag_matches(header, ""), "an empty tag matched");
  require(etag_matches(std::string(header) + ", \"0123abcd-10\"", "\"0123abcd-10\""),
          "a listed tag did not match");
  return 0;
}
