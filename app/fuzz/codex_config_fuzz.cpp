// Any config.toml text through the Codex connect and disconnect plans: what a plan would write
// parses as TOML, and every byte outside Kelvanto's section is kept.
#include "fuzz_support.hpp"
#include "kelvanto/app/agent_connect/codex_config.hpp"
#include "kelvanto/app/agent_connect/toml_facts.hpp"
#include "kelvanto/base/unicode.hpp"

namespace {

using namespace kelvanto::app::agent_connect;

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += lines[i];
  return text;
}

const std::string* written(const AgentConnectionPlan& plan) {
  const auto* write = std::get_if<WriteFile>(&plan.operation);
  return write ? &write->content : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kelvanto::fuzz::as_text(data, size));
  const AgentServerLaunch launch{"/opt/kelvanto/kelvanto-mcp-server", "/home/u/My \"vault\"",
                                 "/home/u/settings.json"};
  const std::string block = codex_managed_block(launch);
  const CodexFile file = kelvanto::base::unicode::is_valid_utf8(text)
                             ? CodexFile{CodexFile::State::text, text}
                             : CodexFile{CodexFile::State::unreadable, {}};
  const auto lines = split_lines(text);
  const auto section = find_codex_section(lines);

  const AgentConnectionPlan connect = plan_codex_connect("/home/u/.codex/config.toml", file, block);
  kelvanto::fuzz::require(connect.blocked == (connect.action == "conflict"), "only a conflict is blocked");
  if (const std::string* content = written(connect)) {
    kelvanto::fuzz::require(inspect_toml(*content).valid, "a connect writes valid TOML");
    if (!section) {
      kelvanto::fuzz::require(content->starts_with(text), "a create keeps the text before the block");
    } else {
      kelvanto::fuzz::require(content->starts_with(join(lines, 0, section->start)) &&
                                  content->ends_with(join(lines, section->end, lines.size())),
                              "an update keeps the lines around the section");
    }
  }

  const AgentConnectionPlan disconnect = plan_codex_disconnect("/home/u/.codex/config.toml", file, block);
  if (const std::string* content = written(disconnect)) {
    kelvanto::fuzz::require(section.has_value() && section->marked, "only a marked section is removed");
    std::size_t first = section->start;
    if (first > 0 && kelvanto::base::unicode::trim(lines[first - 1]).empty()) --first;
    kelvanto::fuzz::require(*content == join(lines, 0, first) + join(lines, section->end, lines.size()),
                            "a removal keeps every other line");
    kelvanto::fuzz::require(inspect_toml(*content).valid, "a removal leaves valid TOML");
  }
  return 0;
}
