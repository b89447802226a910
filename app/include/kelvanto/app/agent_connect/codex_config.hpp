#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/agent_connect/connection_plan.hpp"
#include "kelvanto/app/agent_connect/server_launch.hpp"

// The OpenAI Codex configuration, HOME/.codex/config.toml, edited as text line by line: only
// Kelvanto's entry changes, every other byte stays as it was. The entry's lines are found from the
// parse (a header inside a multi-line string is text), and it is Kelvanto's when the marker stands
// above its header.
namespace kelvanto::app::agent_connect {

inline constexpr std::string_view kCodexMarker =
    "# kelvanto: managed by Kelvanto agent access \xE2\x80\x94 remove with Disconnect";

// TOML basic-string escaping: backslashes doubled, then a backslash before every double quote.
std::string toml_escape(std::string_view text);

// Marker, header, command and args lines joined by "\n", no final line feed.
std::string codex_managed_block(const AgentServerLaunch& launch);

// Cut after every line feed; each line keeps its "\n", the last may lack one.
std::vector<std::string_view> split_lines(std::string_view text);

// What reading config.toml gave: its text, nothing (missing) or a failure (unreadable, not UTF-8).
struct CodexFile {
  enum class State { text, missing, unreadable } state = State::missing;
  std::string text;
};
CodexFile read_codex_file(const std::filesystem::path& path);

// The plans from the file as read; `target` is the file's display text. Connect keeps what the
// user added to the entry (keys, comments, tables under it) and writes only when Codex would read
// an entry that starts this server; disconnect removes the entry with every table under it.
AgentConnectionPlan plan_codex_connect(const std::filesystem::path& path, const CodexFile& file,
                                       const AgentServerLaunch& launch);
AgentConnectionPlan plan_codex_disconnect(const std::filesystem::path& path, const CodexFile& file,
                                          const AgentServerLaunch& launch);

}  // namespace kelvanto::app::agent_connect
