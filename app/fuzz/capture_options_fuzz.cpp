// The `options` argument of start_capture and stop_capture as a page sends it: read or refused
// with the bridge's argument message, never anything else.
#include <nlohmann/json.hpp>

#include "../src/recording/start/capture_options.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = nlohmann::json::parse(kelvanto::fuzz::as_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  namespace recording = kelvanto::app::recording;
  if (auto options = recording::read_capture_options(args); !options) {
    kelvanto::fuzz::require(
        options.error().starts_with("invalid args `options` for command `start_capture`: "),
        "a refused start option names the argument");
  }
  if (auto options = recording::read_stop_options(args); !options) {
    kelvanto::fuzz::require(
        options.error().starts_with("invalid args `options` for command `stop_capture`: "),
        "a refused stop option names the argument");
  }
  return 0;
}
