#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kelvanto/app/bridge/bridge_address.hpp"

namespace kelvanto::app {

// The command line: `kelvanto [--headless] [--bridge 127.0.0.1:PORT]`.
struct ProgramOptions {
  bool headless = false;
  std::optional<BridgeAddress> bridge;
};

inline constexpr std::string_view kUsage = "usage: kelvanto [--headless] [--bridge 127.0.0.1:PORT]";

// `args` without the program name.
std::expected<ProgramOptions, std::string> parse_program_options(std::span<const char* const> args);

}  // namespace kelvanto::app
