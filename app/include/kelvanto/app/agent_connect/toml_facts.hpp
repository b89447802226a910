#pragma once

#include <string_view>

// What the Codex edit needs to know of a TOML text; nothing is ever serialised from the parse.
namespace kelvanto::app::agent_connect {

struct TomlFacts {
  bool valid = false;               // a TOML 1.0 document
  bool has_kelvanto_entry = false;  // top-level "mcp_servers" is a table holding "kelvanto"
};

TomlFacts inspect_toml(std::string_view text);

}  // namespace kelvanto::app::agent_connect
