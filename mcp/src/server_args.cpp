/*
 * Reads the command line from left to right into ServerArgs, stopping at a help flag or the first
 * error. The hardening probe flag has its own scan because the parser would reject it as unknown.
 */
#include "kelvanto/mcp/server_args.hpp"

#include <algorithm>

namespace kelvanto::mcp {

std::expected<ServerArgs, std::string> parse_server_args(std::span<const std::string> args) {
  ServerArgs parsed;
  bool have_vault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--recover-audit") {
      parsed.recover_audit = true;
      continue;
    }
    // Stays null for --vault, whose field is a plain string and not an optional.
    std::optional<std::string>* target = nullptr;
    if (arg == "--data-dir") {
      target = &parsed.data_dir;
    } else if (arg == "--settings-path") {
      target = &parsed.settings_path;
    } else if (arg != "--vault") {
      return std::unexpected("unknown argument \"" + arg + "\"");
    }
    // The next argument is taken as the path whatever it looks like; a repeated option keeps its
    // last value.
    if (i + 1 == args.size()) return std::unexpected(arg + " needs a path");
    const std::string& value = args[++i];
    if (target != nullptr) {
      *target = value;
    } else {
      parsed.vault = value;
      have_vault = true;
    }
  }
  if (!have_vault) return std::unexpected(std::string("--vault <path> is required"));
  return parsed;
}

bool asks_for_hardening_probe(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--verify-hardening") != args.end();
}

}  // namespace kelvanto::mcp
