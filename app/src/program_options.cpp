/*
 * Reads the arguments from left to right into ProgramOptions and stops with an error text at the
 * first one it cannot accept. A repeated --bridge replaces the earlier address.
 */
#include "kelvanto/app/program_options.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kelvanto::app {

std::expected<ProgramOptions, std::string> parse_program_options(std::span<const char* const> args) {
  ProgramOptions options;
  // Starts at index 0, so the caller must leave out the program name.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--bridge") {
      if (i + 1 == args.size()) return std::unexpected(std::string("--bridge needs an address"));
      // Takes the next argument whatever it looks like: in "--bridge --headless" the second word
      // is read as the address.
      auto address = parse_bridge_address(args[++i]);
      if (!address) return std::unexpected(address.error());
      options.bridge = std::move(*address);
    } else {
      return std::unexpected(fmt::format("unknown argument {}", arg));
    }
  }
  return options;
}

}  // namespace kelvanto::app
