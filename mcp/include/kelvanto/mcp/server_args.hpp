#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvanto::mcp {

struct ServerArgs {
  std::string vault;
  std::optional<std::string> data_dir;
  std::optional<std::string> settings_path;
  bool recover_audit = false;
};

inline constexpr std::string_view kUsageLine =
    "usage: kelvanto-mcp-server --vault <path> [--data-dir <path>] [--settings-path <path>] "
    "[--recover-audit]\n";

// The arguments after the program name; the error is the message to print.
std::expected<ServerArgs, std::string> parse_server_args(std::span<const std::string> args);

// The hidden probe is looked for before anything else is parsed.
bool asks_for_hardening_probe(std::span<const std::string> args);

}  // namespace kelvanto::mcp
