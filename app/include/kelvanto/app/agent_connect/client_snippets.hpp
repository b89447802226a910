#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvanto/app/agent_connect/server_launch.hpp"

// Copy-and-paste configuration for connecting an agent tool by hand, and install links for VS Code
// and Cursor. Every text starts the same server the same way as the automatic connection.
namespace kelvanto::app::agent_connect {

struct AgentClientConfig {
  std::string vault_path;
  std::string settings_path;
  std::string command;
  std::string claude_code_command;
  std::string codex_toml;
  std::string vscode_deep_link;
  std::string vscode_manual_json;
  std::string cursor_deep_link;
  std::string cursor_manual_json;
  std::string json_config;
  std::string command_line;
};

// Every byte but ASCII letters and digits as "%XX".
std::string percent_encode(std::string_view bytes);
// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

AgentClientConfig agent_client_snippets(const AgentServerLaunch& launch);

// The reply object; fails with "path contains invalid UTF-8 characters".
std::expected<nlohmann::ordered_json, std::string> client_config_json(const AgentServerLaunch& launch);

}  // namespace kelvanto::app::agent_connect
