#include "kelvanto/app/agent_connect/toml_facts.hpp"

// Parse failures come back as a result, not an exception; no other file includes toml++.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace kelvanto::app::agent_connect {

TomlFacts inspect_toml(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return {};
  TomlFacts facts;
  facts.valid = true;
  if (const toml::table* servers = parsed.table()["mcp_servers"].as_table())
    facts.has_kelvanto_entry = servers->contains("kelvanto");
  return facts;
}

}  // namespace kelvanto::app::agent_connect
