// The accountability cache kept beside the index: what decodes encodes back to the same text,
// and that text decodes again.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "kelvanto/vault/accountability_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::vault;
  const auto cache = decode_accountability_cache(kelvanto::fuzz::as_text(data, size));
  if (!cache) return 0;
  const std::string text = encode_accountability_cache(*cache);
  const auto again = decode_accountability_cache(text);
  if (!again || encode_accountability_cache(*again) != text) std::abort();
  return 0;
}
