#include "kelvanto/app/agent_connect/codex_config.hpp"

#include <fmt/format.h>

#include "kelvanto/app/agent_connect/toml_facts.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;
using base::unicode::trim;

constexpr std::string_view kHeader = "[mcp_servers.kelvanto]";

// A line's text for the header and marker tests: line ends dropped, then trimmed.
std::string_view line_text(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return trim(line);
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += lines[i];
  return text;
}

std::string toml_string(std::string_view text) {
  return "\"" + toml_escape(text) + "\"";
}

AgentConnectionPlan codex_plan(const fs::path& path, std::string op, const std::string& block) {
  AgentConnectionPlan plan;
  plan.tool_id = "codex";
  plan.tool_name = "OpenAI Codex";
  plan.op = std::move(op);
  plan.target = display_text(path);
  plan.preview = block;
  return plan;
}

AgentConnectionPlan& block(AgentConnectionPlan& plan, std::string message, std::string instructions) {
  plan.action = "conflict";
  plan.blocked = true;
  plan.message = std::move(message);
  plan.manual_instructions = std::move(instructions);
  plan.operation = std::monostate{};
  return plan;
}

AgentConnectionPlan& noop(AgentConnectionPlan& plan, std::string message) {
  plan.action = "noop";
  plan.message = std::move(message);
  return plan;
}

AgentConnectionPlan unreadable_for_connect(AgentConnectionPlan plan) {
  return block(
      plan, fmt::format("Couldn't read {} as valid configuration.", plan.target),
      fmt::format("Kelvanto left {} untouched because it isn't valid TOML. Fix or remove the file, then "
                  "try Auto-connect again. To connect by hand, add this block:\n\n{}",
                  plan.target, plan.preview));
}

// The edit is written only when its result still parses.
AgentConnectionPlan finalize_codex_edit(AgentConnectionPlan plan, const fs::path& path, std::string content,
                                        std::string action, std::string message) {
  if (!inspect_toml(content).valid) {
    return block(
        plan, fmt::format("Couldn't safely update {}.", plan.target),
        fmt::format("Auto-connect stopped because the edit would have made {} invalid TOML. Kelvanto left "
                    "the file untouched \xE2\x80\x94 connect by hand or fix the existing "
                    "mcp_servers.kelvanto entry, then try again.",
                    plan.target));
  }
  plan.action = std::move(action);
  plan.message = std::move(message);
  plan.operation = WriteFile{path, std::move(content)};
  return plan;
}

}  // namespace

std::string toml_escape(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string escaped;
  for (char c : doubled) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string codex_managed_block(const AgentServerLaunch& launch) {
  return fmt::format("{}\n{}\ncommand = {}\nargs = [\"--vault\", {}, \"--settings-path\", {}]", kCodexMarker,
                     kHeader, toml_string(launch.command), toml_string(display_text(launch.vault)),
                     toml_string(display_text(launch.settings)));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::optional<CodexSection> find_codex_section(const std::vector<std::string_view>& lines) {
  for (std::size_t header = 0; header < lines.size(); ++header) {
    if (line_text(lines[header]) != kHeader) continue;
    CodexSection section;
    section.marked = header > 0 && line_text(lines[header - 1]) == kCodexMarker;
    section.start = section.marked ? header - 1 : header;
    section.end = header + 1;
    while (section.end < lines.size() && !base::unicode::trim_start(lines[section.end]).starts_with('['))
      ++section.end;
    return section;
  }
  return std::nullopt;
}

CodexFile read_codex_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return {CodexFile::State::missing, {}};
    return {CodexFile::State::unreadable, {}};
  }
  if (!base::unicode::is_valid_utf8(*bytes)) return {CodexFile::State::unreadable, {}};
  return {CodexFile::State::text, std::move(*bytes)};
}

AgentConnectionPlan plan_codex_connect(const fs::path& path, const CodexFile& file,
                                       const std::string& managed) {
  AgentConnectionPlan plan = codex_plan(path, "connect", managed);
  // An existing file that cannot be read is never taken for an empty one: its content would go.
  if (file.state == CodexFile::State::unreadable) return unreadable_for_connect(std::move(plan));
  const std::string_view text = file.text;
  const bool blank = trim(text).empty();
  const TomlFacts facts = blank ? TomlFacts{true, false} : inspect_toml(text);
  if (!facts.valid) return unreadable_for_connect(std::move(plan));

  const auto lines = split_lines(text);
  const auto section = find_codex_section(lines);
  if (facts.has_kelvanto_entry && !(section && section->marked)) {
    return block(
        plan, fmt::format("{} already has a Kelvanto entry we didn't create.", plan.target),
        fmt::format("An mcp_servers.kelvanto entry already exists in {} without Kelvanto's marker, so "
                    "Auto-connect stopped rather than overwrite it. Review that entry by hand \xE2\x80\x94 "
                    "rename or remove it, then try again.",
                    plan.target));
  }
  if (!section) {
    std::string content;
    if (!text.empty()) {
      content = text;
      if (!text.ends_with('\n')) content += '\n';
      content += '\n';
    }
    content += managed;
    content += '\n';
    const std::string message = fmt::format("Add Kelvanto to {}.", plan.target);
    return finalize_codex_edit(std::move(plan), path, std::move(content), "create", message);
  }
  if (trim(join(lines, section->start, section->end)) == trim(managed))
    return noop(plan, fmt::format("Kelvanto is already connected in {}.", plan.target));
  std::string content =
      join(lines, 0, section->start) + managed + "\n" + join(lines, section->end, lines.size());
  const std::string message = fmt::format("Update Kelvanto's entry in {}.", plan.target);
  return finalize_codex_edit(std::move(plan), path, std::move(content), "update", message);
}

AgentConnectionPlan plan_codex_disconnect(const fs::path& path, const CodexFile& file,
                                          const std::string& managed) {
  AgentConnectionPlan plan = codex_plan(path, "disconnect", managed);
  const std::string nothing =
      fmt::format("Nothing to remove \xE2\x80\x94 {} has no Kelvanto entry.", plan.target);
  if (file.state != CodexFile::State::text) return noop(plan, nothing);
  const std::string_view text = file.text;
  if (!trim(text).empty() && !inspect_toml(text).valid) {
    return block(plan, fmt::format("Couldn't read {} as valid configuration.", plan.target),
                 fmt::format("Kelvanto left {} untouched because it isn't valid TOML. Remove the "
                             "[mcp_servers.kelvanto] section by hand once the file parses.",
                             plan.target));
  }
  const auto lines = split_lines(text);
  const auto section = find_codex_section(lines);
  if (!section) return noop(plan, nothing);
  if (!section->marked || trim(join(lines, section->start, section->end)) != trim(managed)) {
    return block(
        plan, fmt::format("Kelvanto's entry in {} was changed \xE2\x80\x94 removing by hand.", plan.target),
        fmt::format("The [mcp_servers.kelvanto] section in {} no longer matches what Kelvanto wrote (it "
                    "was edited, or added another way), so Disconnect won't delete it automatically. Open "
                    "the file and remove that section yourself.",
                    plan.target));
  }
  std::size_t first = section->start;
  if (first > 0 && trim(lines[first - 1]).empty()) --first;
  plan.action = "remove";
  plan.message = fmt::format("Remove Kelvanto from {}.", plan.target);
  plan.operation = WriteFile{path, join(lines, 0, first) + join(lines, section->end, lines.size())};
  return plan;
}

}  // namespace kelvanto::app::agent_connect
