// What the desktop side reads after a companion run. Input starting with '{' or white space is a
// result file: decoded as a result or an error, a result written back and read again, then turned
// into a transcript. Anything else is the audio file whose header that transcript reads.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/transcriber/asr_client.hpp"

namespace {
std::filesystem::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("asr-reply");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::transcriber;
  using kelvanto::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] != '{' && text[0] != ' ' && text[0] != '\n') {
    const auto audio = folder / "in.wav";
    std::ofstream(audio, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(size));
    const auto doc = asr_response_to_transcript(AsrResponse{}, audio);
    require(doc.source_sample_rate_hz > 0 && doc.source_channels > 0, "a transcript without a source format");
    return 0;
  }
  const auto reply = decode_asr_reply(text);
  if (!reply) return 0;
  if (const auto* response = std::get_if<AsrResponse>(&*reply)) {
    if (const auto encoded = encode_asr_response(*response)) {
      const auto again = decode_asr_response(*encoded);
      require(again.has_value(), "an encoded result does not decode");
      require(*again == *response || std::isnan(response->rtfx) || std::isnan(response->confidence),
              "a result changed on its way back");
    }
    const auto doc = asr_response_to_transcript(*response, folder / "missing.wav");
    require(doc.segments.size() == response->segments.size(), "segments lost in the transcript");
  }
  return 0;
}
