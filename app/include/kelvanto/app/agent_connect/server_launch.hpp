#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/app/app_state.hpp"

// What every agent-tool configuration starts: `command --vault <vault> --settings-path <settings>`.
namespace kelvanto::app::agent_connect {

inline constexpr std::string_view kServerProgramName = "kelvanto-mcp-server";

struct AgentServerLaunch {
  std::string command;  // display text: the absolute path beside this program, or the bare name
  std::filesystem::path vault;
  std::filesystem::path settings;
};

// A path as text: valid UTF-8 unchanged, invalid sequences as U+FFFD.
std::string display_text(const std::filesystem::path& path);

// The arguments after the command: "--vault", the vault, "--settings-path", the settings file.
std::vector<std::string> server_arguments(const AgentServerLaunch& launch);

// Joined to the working folder unless it begins with "/"; unchanged when that cannot be read.
std::filesystem::path make_absolute(const std::filesystem::path& path);

// From the program's own path: the server beside it when that is a regular file.
std::string server_command_beside(const std::optional<std::filesystem::path>& executable);

// Built afresh on every use from the current vault folder and the settings file.
AgentServerLaunch resolve_agent_server_command(const AppState& state);

}  // namespace kelvanto::app::agent_connect
