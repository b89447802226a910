// A stored voiceprint blob from the gallery: decoded and encoded back to the same bytes.
#include <cstring>

#include "fuzz_support.hpp"
#include "kelvanto/voiceid/voiceprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::fuzz::require;
  const auto decoded = kelvanto::voiceid::decode_voiceprint({data, size});
  require(decoded.has_value() == (size % 4 == 0),
          "a blob of whole values was refused, or a ragged one taken");
  if (!decoded) return 0;
  require(decoded->size() == size / 4, "a voiceprint of the wrong length");
  const auto encoded = kelvanto::voiceid::encode_voiceprint(*decoded);
  require(encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), data, size) == 0),
          "a voiceprint did not encode back to its bytes");
  return 0;
}
