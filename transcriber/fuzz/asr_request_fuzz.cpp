// A request on the speech companion's standard input: decoded strictly, and one that decodes is
// written back by the desktop side's encoder and reads back the same.
#include "fuzz_support.hpp"
#include "kelvanto/transcriber/asr_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::transcriber;
  using kelvanto::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = decode_asr_request(text);
  if (!request) return 0;
  const auto again = decode_asr_request(encode_asr_request(*request));
  require(again.has_value(), "an encoded request does not decode");
  require(again->model_dir == request->model_dir && again->out_path == request->out_path &&
              again->audio_path == request->audio_path && again->version == request->version &&
              again->warm == request->warm,
          "a request changed on its way back");
  return 0;
}
