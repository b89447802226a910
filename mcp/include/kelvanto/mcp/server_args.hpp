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
  bool help = false;  // "--help" or "-h" where an option may stand; the rest is not parsed
};

inline constexpr std::string_view kUsageLine =
    "usage: kelvanto-mcp-server --vault <path> [--data-dir <path>] [--settings-path <path>] "
    "[--recover-audit]\n";

// What "--help" prints on standard output: the usage line and each option.
inline constexpr std::string_view kHelpText =
    "usage: kelvanto-mcp-server --vault <path> [--data-dir <path>] [--settings-path <path>] "
    "[--recover-audit]\n"
    "\n"
    "Serves a Kelvanto vault to an AI agent over the Model Context Protocol on standard input and output;\n"
    "agent tools start it from the configuration the desktop program writes.\n"
    "\n"
    "  --vault <path>          the vault folder to serve (required)\n"
    "  --data-dir <path>       the application data folder; the vault's index is kept under it\n"
    "                          (without it, inside the vault's .kelvanto folder)\n"
    "  --settings-path <path>  the desktop program's settings file, read once for its agent access\n"
    "                          (without it, agent access is off)\n"
    "  --recover-audit         repair the vault's activity audit after a break in its continuity, then exit\n"
    "  -h, --help              print this help and exit\n";

// The arguments after the program name; the error is the message to print.
std::expected<ServerArgs, std::string> parse_server_args(std::span<const std::string> args);

// The hidden probe is looked for before anything else is parsed.
bool asks_for_hardening_probe(std::span<const std::string> args);

}  // namespace kelvanto::mcp
