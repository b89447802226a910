// The Host and Origin headers the bridge checks on every request.
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/app/bridge/bridge_guards.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::app;
  using kelvanto::fuzz::require;
  static const BridgeAddress bridge{"127.0.0.1", 4711};
  const auto header = kelvanto::fuzz::as_text(data, size);
  const bool host = host_names_bridge(header, bridge);
  const bool origin = origin_is_bridge(header, bridge);
  // Only the two names with the port pass; an origin is "http://" and a host that passes.
  if (host) {
    std::string lower(header);
    for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    const auto colon = lower.rfind(':');
    const std::string name = lower.substr(0, colon == std::string::npos ? 0 : colon);
    const std::string port = colon == std::string::npos ? "" : lower.substr(colon + 1);
    const auto digits = port.find_first_not_of('0');
    require((name == "127.0.0.1" || name == "localhost") && digits != std::string::npos &&
                port.substr(digits) == "4711",
            "a host header naming something else passed");
  }
  require(origin_is_bridge("http://" + std::string(header), bridge) == host,
          "host and origin checks disagree");
  if (origin)
    require(header.size() > 7 && host_names_bridge(header.substr(7), bridge),
            "an origin passed without its host");
  return 0;
}
