#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the Codex edit needs to know of a TOML text; nothing is ever serialised from the parse.
// Lines are counted from 0, as split_lines cuts them.
namespace kelvanto::app::agent_connect {

struct LineSpan {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

// mcp_servers.kelvanto as Codex reads it: the table with every table under it.
struct KelvantoEntry {
  std::optional<std::size_t> header;             // the "[mcp_servers.kelvanto]" line
  std::vector<std::size_t> sub_headers;          // the header lines of the tables under it
  bool own_keys = false;                         // values of its own, or a form without a header
  std::optional<std::string> command;            // when a string
  std::optional<std::vector<std::string>> args;  // when an array of strings
  std::optional<LineSpan> command_lines;
  std::optional<LineSpan> args_lines;
};

struct TomlFacts {
  bool valid = false;  // a TOML 1.0 document
  // Top-level "mcp_servers" is a table holding "kelvanto" (whatever its value).
  std::optional<KelvantoEntry> kelvanto;
  std::vector<std::size_t> header_lines;  // every table header, ascending
  bool has_kelvanto_entry() const { return kelvanto.has_value(); }
};

TomlFacts inspect_toml(std::string_view text);

}  // namespace kelvanto::app::agent_connect
