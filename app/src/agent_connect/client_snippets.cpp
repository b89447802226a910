/*
 * Builds the ways a user can connect an agent tool by hand: JSON to paste, a TOML table, shell
 * commands and install links. agent_client_snippets makes one JSON server object from the launch
 * and derives the JSON forms and both links from it, so they name the same command and arguments.
 * The TOML and shell forms take the same three strings through their own escaping.
 * client_config_json checks the paths first and then lays the result out as one JSON object.
 */
#include "kelvanto/app/agent_connect/client_snippets.hpp"

#include <fmt/format.h>

#include "kelvanto/app/agent_connect/codex_config.hpp"
#include "kelvanto/app/agent_connect/connection_plan.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::agent_connect {
namespace {

using Json = nlohmann::ordered_json;

Json server_object(const std::string& command, const std::string& vault, const std::string& settings) {
  Json server;
  // A braced list of four plain strings becomes a JSON array here; nlohmann makes an object only
  // when each element is itself a pair led by a string. ordered_json keeps the order of insertion,
  // so "args" is printed before "command".
  server["args"] = {"--vault", vault, "--settings-path", settings};
  server["command"] = command;
  return server;
}

std::string pretty_under(std::string_view outer, const Json& server) {
  Json named;
  named["kelvanto"] = server;
  Json top;
  top[std::string(outer)] = std::move(named);
  return top.dump(2);
}

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Read as unsigned, since a byte from 0x80 up may be negative as a char and would break the
    // table index below. "é" in UTF-8 gives "%C3%A9" and "-" gives "%2D".
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, read off as four 6-bit indexes from the top: "Man" is
    // 0x4D616E, so 19, 22, 5 and 46, which is "TWFu".
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 0x3F];
  }
  // One or two bytes can remain. Their missing low bits are zero and "=" fills the group to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 0x3F];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

AgentClientConfig agent_client_snippets(const AgentServerLaunch& launch) {
  const std::string& c = launch.command;
  const std::string v = display_text(launch.vault);
  const std::string s = display_text(launch.settings);
  const Json server = server_object(c, v, s);

  AgentClientConfig config;
  config.vault_path = v;
  config.settings_path = s;
  config.command = c;
  config.json_config = pretty_under("mcpServers", server);
  // Quoted for the shell: a path holding quotes, "$(…)" or backticks is pasted as it is, never run.
  config.command_line = join_args_for_display({c, "--vault", v, "--settings-path", s});
  // The scope the automatic connection manages, so that the two never make a second entry.
  config.claude_code_command = "claude mcp add --scope user kelvanto -- " + config.command_line;
  config.codex_toml = fmt::format(
      "[mcp_servers.kelvanto]\ncommand = \"{}\"\nargs = [\"--vault\", \"{}\", "
      "\"--settings-path\", \"{}\"]",
      toml_escape(c), toml_escape(v), toml_escape(s));
  // VS Code wants the transport named.
  Json vscode_server = server;
  // Added to a copy, because server is encoded again below for the Cursor link without this key.
  vscode_server["type"] = "stdio";
  Json install = server;
  install["name"] = "kelvanto";
  install["type"] = "stdio";
  config.vscode_deep_link = "vscode:mcp/install?" + percent_encode(install.dump());
  config.vscode_manual_json = pretty_under("servers", vscode_server);
  config.cursor_deep_link = fmt::format("cursor://{}/mcp/install?name=kelvanto&config={}",
                                        KELVANTO_CURSOR_LINK_HOST, base64_encode(server.dump()));
  config.cursor_manual_json = config.json_config;
  return config;
}

std::expected<nlohmann::ordered_json, std::string> client_config_json(const AgentServerLaunch& launch) {
  // The check looks at the raw native bytes, before display_text has turned the paths into text
  // for the snippets.
  if (!base::unicode::is_valid_utf8(launch.vault.native()) ||
      !base::unicode::is_valid_utf8(launch.settings.native()))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  const AgentClientConfig config = agent_client_snippets(launch);
  Json out;
  out["vault_path"] = config.vault_path;
  out["settings_path"] = config.settings_path;
  out["command"] = config.command;
  out["claude_code_command"] = config.claude_code_command;
  out["codex_toml"] = config.codex_toml;
  out["vscode_deep_link"] = config.vscode_deep_link;
  out["vscode_manual_json"] = config.vscode_manual_json;
  out["cursor_deep_link"] = config.cursor_deep_link;
  out["cursor_manual_json"] = config.cursor_manual_json;
  out["json_config"] = config.json_config;
  out["command_line"] = config.command_line;
  return out;
}

}  // namespace kelvanto::app::agent_connect
