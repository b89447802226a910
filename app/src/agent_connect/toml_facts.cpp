#include "kelvanto/app/agent_connect/toml_facts.hpp"

// Parse failures come back as a result, not an exception; no other file includes toml++.
// toml++ 3.3 asserts things its parser does not ensure: "[=]" fails parse_key's check on the
// first key character, and the next lines report the error properly. Asserted, that aborts on a
// user's file; under NDEBUG, clang takes it as an assumption, undefined when false. So every
// build runs toml++ with its checks compiled out, as GCC's release build does.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <string>

#include "toml_guard.hpp"

namespace kelvanto::app::agent_connect {

TomlFacts inspect_toml(std::string_view text) {
  std::string safe(text);
  if (!make_safe_for_toml(safe)) return {};
  toml::parse_result parsed = toml::parse(safe);
  if (!parsed) return {};
  TomlFacts facts;
  facts.valid = true;
  if (const toml::table* servers = parsed.table()["mcp_servers"].as_table())
    facts.has_kelvanto_entry = servers->contains("kelvanto");
  return facts;
}

}  // namespace kelvanto::app::agent_connect
