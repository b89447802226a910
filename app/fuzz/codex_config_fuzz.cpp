// Any config.toml text through the Codex connect and disconnect plans: a connect writes a file
// Codex reads as starting this server, a create keeps the text before the block, and a disconnect
// leaves a file that parses without the entry and keeps every other line in order.
#include "fuzz_support.hpp"
#include "kelvanto/app/agent_connect/codex_config.hpp"
#include "kelvanto/app/agent_connect/toml_facts.hpp"
#include "kelvanto/base/unicode.hpp"

namespace {

using namespace kelvanto::app::agent_connect;

const std::string* written(const AgentConnectionPlan& plan) {
  const auto* write = std::get_if<WriteFile>(&plan.operation);
  return write ? &write->content : nullptr;
}

// Each line of `part` is a line of `whole`, in the same order.
bool lines_kept_in_order(std::string_view part, std::string_view whole) {
  const auto kept = split_lines(part);
  const auto all = split_lines(whole);
  std::size_t at = 0;
  for (const std::string_view line : kept) {
    while (at < all.size() && all[at] != line) ++at;
    if (at == all.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kelvanto::fuzz::as_text(data, size));
  const AgentServerLaunch launch{"/opt/kelvanto/kelvanto-mcp-server", "/home/u/My \"vault\"",
                                 "/home/u/settings.json"};
  const CodexFile file = kelvanto::base::unicode::is_valid_utf8(text)
                             ? CodexFile{CodexFile::State::text, text}
                             : CodexFile{CodexFile::State::unreadable, {}};

  const AgentConnectionPlan connect = plan_codex_connect("/home/u/.codex/config.toml", file, launch);
  kelvanto::fuzz::require(connect.blocked == (connect.action == "conflict"), "only a conflict is blocked");
  if (const std::string* content = written(connect)) {
    const TomlFacts facts = inspect_toml(*content);
    kelvanto::fuzz::require(facts.valid && facts.kelvanto && facts.kelvanto->command == launch.command,
                            "a connect writes an entry that starts the server");
    if (connect.action == "create")
      kelvanto::fuzz::require(content->starts_with(text), "a create keeps the text before the block");
  }

  const AgentConnectionPlan disconnect = plan_codex_disconnect("/home/u/.codex/config.toml", file, launch);
  if (const std::string* content = written(disconnect)) {
    const TomlFacts facts = inspect_toml(*content);
    kelvanto::fuzz::require(
        kelvanto::base::unicode::trim(*content).empty() || (facts.valid && !facts.kelvanto),
        "a removal leaves valid TOML without the entry");
    kelvanto::fuzz::require(lines_kept_in_order(*content, text), "a removal keeps every other line");
  }
  return 0;
}
