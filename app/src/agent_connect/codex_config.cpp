/*
 * Plans edits to the Codex config.toml without writing the file. plan_codex_connect and
 * plan_codex_disconnect take the text from read_codex_file, parse it into facts, choose a noop, a
 * conflict or an edit, and put the whole new content into a WriteFile for the caller to apply. The
 * text is edited as lines, not printed from a parsed tree, so the user's comments and layout
 * outside the entry survive. Line numbers in the facts index the result of split_lines, so both
 * must come from the same unchanged text.
 */
#include "kelvanto/app/agent_connect/codex_config.hpp"

#include <fmt/format.h>

#include <algorithm>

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

// The entry starts this server, as Codex would read it.
bool starts_this_server(const KelvantoEntry& entry, const AgentServerLaunch& launch) {
  return entry.command == launch.command && entry.args == server_arguments(launch);
}

bool marked(const std::vector<std::string_view>& lines, std::size_t header) {
  return header > 0 && line_text(lines[header - 1]) == kCodexMarker;
}

// A table's lines run from its header to the next header, whatever lies between.
std::size_t table_end(const TomlFacts& facts, std::size_t header, std::size_t line_count) {
  // upper_bound needs header_lines in ascending order. With headers at 0, 4 and 9, header 4 ends
  // at 9 and header 9 ends at line_count.
  const auto next = std::ranges::upper_bound(facts.header_lines, header);
  return next == facts.header_lines.end() ? line_count : *next;
}

// Both ends of the span count, so a value spread over several lines is covered whole. A key
// without a span covers no line.
bool within(const std::optional<LineSpan>& span, std::size_t line) {
  return span && line >= span->first && line <= span->last;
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
  // Clearing the operation makes apply_plan hand a blocked plan back without doing anything.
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

// The edit is written only when Codex would read from it an entry that starts this server.
AgentConnectionPlan finalize_codex_edit(AgentConnectionPlan plan, const fs::path& path, std::string content,
                                        const AgentServerLaunch& launch, std::string action,
                                        std::string message) {
  // The finished text is parsed again, because a valid file can turn invalid through the edit:
  // after "mcp_servers = {}" a new [mcp_servers.kelvanto] table is not allowed in TOML. content is
  // moved into the plan only once the check has passed.
  const TomlFacts facts = inspect_toml(content);
  if (!facts.valid || !facts.kelvanto || !starts_this_server(*facts.kelvanto, launch)) {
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

AgentConnectionPlan foreign_entry(AgentConnectionPlan plan) {
  return block(
      plan, fmt::format("{} already has a Kelvanto entry we didn't create.", plan.target),
      fmt::format("An mcp_servers.kelvanto entry already exists in {} without Kelvanto's marker, so "
                  "Auto-connect stopped rather than overwrite it. Review that entry by hand \xE2\x80\x94 "
                  "rename or remove it, then try again.",
                  plan.target));
}

AgentConnectionPlan changed_entry(AgentConnectionPlan plan) {
  return block(
      plan, fmt::format("Kelvanto's entry in {} was changed \xE2\x80\x94 removing by hand.", plan.target),
      fmt::format("The [mcp_servers.kelvanto] section in {} no longer matches what Kelvanto wrote (it "
                  "was edited, or added another way), so Disconnect won't delete it automatically. Open "
                  "the file and remove that section yourself.",
                  plan.target));
}

}  // namespace

std::string toml_escape(std::string_view text) {
  // Backslashes come first: done after the quotes, this pass would double the backslash put before
  // a quote, and that quote would then end the string early. a"b\c becomes a\"b\\c in the end.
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

// There is no newline at the end; callers add it. The marker has to stay directly above the
// header, because marked() looks nowhere else.
std::string codex_managed_block(const AgentServerLaunch& launch) {
  return fmt::format("{}\n{}\ncommand = {}\nargs = [\"--vault\", {}, \"--settings-path\", {}]", kCodexMarker,
                     kHeader, toml_string(launch.command), toml_string(display_text(launch.vault)),
                     toml_string(display_text(launch.settings)));
}

// Each view keeps its newline, so joining them gives the text back byte for byte: "a\nb" gives
// "a\n" and "b". The views point into text, whose storage must outlive them.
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

CodexFile read_codex_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) {
    // Only a file that is really absent may count as missing, because connect then plans fresh
    // content for the path.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return {CodexFile::State::missing, {}};
    return {CodexFile::State::unreadable, {}};
  }
  if (!base::unicode::is_valid_utf8(*bytes)) return {CodexFile::State::unreadable, {}};
  return {CodexFile::State::text, std::move(*bytes)};
}

AgentConnectionPlan plan_codex_connect(const fs::path& path, const CodexFile& file,
                                       const AgentServerLaunch& launch) {
  const std::string managed = codex_managed_block(launch);
  AgentConnectionPlan plan = codex_plan(path, "connect", managed);
  // An existing file that cannot be read is never taken for an empty one: its content would go.
  if (file.state == CodexFile::State::unreadable) return unreadable_for_connect(std::move(plan));
  const std::string_view text = file.text;
  const bool blank = trim(text).empty();
  // A blank or missing file skips the parser and has no entry, so it goes on to the create branch
  // below.
  const TomlFacts facts = blank ? TomlFacts{.valid = true} : inspect_toml(text);
  if (!facts.valid) return unreadable_for_connect(std::move(plan));

  const auto lines = split_lines(text);
  const auto& entry = facts.kelvanto;
  if (entry && entry->header) {
    const std::size_t header = *entry->header;
    if (!marked(lines, header)) return foreign_entry(std::move(plan));
    if (starts_this_server(*entry, launch))
      return noop(plan, fmt::format("Kelvanto is already connected in {}.", plan.target));
    // The block afresh; the user's own lines in it (keys, comments) and the tables under it stay.
    std::string content = join(lines, 0, header - 1) + managed + "\n";
    const std::size_t end = table_end(facts, header, lines.size());
    for (std::size_t i = header + 1; i < end; ++i) {
      if (!within(entry->command_lines, i) && !within(entry->args_lines, i)) content += lines[i];
    }
    content += join(lines, end, lines.size());
    // Built before the call: arguments are evaluated in no fixed order, so plan could be moved
    // away before plan.target is read.
    const std::string message = fmt::format("Update Kelvanto's entry in {}.", plan.target);
    return finalize_codex_edit(std::move(plan), path, std::move(content), launch, "update", message);
  }
  // Only tables under the entry (left by an older disconnect, which Codex refuses to start with)
  // are completed by a new block; anything else there is someone else's entry.
  if (entry && entry->own_keys) return foreign_entry(std::move(plan));
  std::string content;
  if (!text.empty()) {
    content = text;
    if (!text.ends_with('\n')) content += '\n';
    content += '\n';
  }
  content += managed;
  content += '\n';
  const std::string message = fmt::format("Add Kelvanto to {}.", plan.target);
  return finalize_codex_edit(std::move(plan), path, std::move(content), launch, "create", message);
}

AgentConnectionPlan plan_codex_disconnect(const fs::path& path, const CodexFile& file,
                                          const AgentServerLaunch& launch) {
  AgentConnectionPlan plan = codex_plan(path, "disconnect", codex_managed_block(launch));
  const std::string nothing =
      fmt::format("Nothing to remove \xE2\x80\x94 {} has no Kelvanto entry.", plan.target);
  if (file.state != CodexFile::State::text) return noop(plan, nothing);
  const std::string_view text = file.text;
  if (trim(text).empty()) return noop(plan, nothing);
  const TomlFacts facts = inspect_toml(text);
  if (!facts.valid) {
    return block(plan, fmt::format("Couldn't read {} as valid configuration.", plan.target),
                 fmt::format("Kelvanto left {} untouched because it isn't valid TOML. Remove the "
                             "[mcp_servers.kelvanto] section by hand once the file parses.",
                             plan.target));
  }
  if (!facts.kelvanto || !facts.kelvanto->header) return noop(plan, nothing);
  const KelvantoEntry& entry = *facts.kelvanto;
  const auto lines = split_lines(text);
  const std::size_t header = *entry.header;
  // The match is against the launch as it is now, so an entry for another vault is refused here
  // even with its marker in place.
  if (!marked(lines, header) || !starts_this_server(entry, launch)) return changed_entry(std::move(plan));

  // The whole entry goes, the tables under it too: Codex refuses a sub-table without its server.
  std::vector<bool> removed(lines.size(), false);
  const auto remove_table = [&](std::size_t from, std::size_t table_header) {
    std::fill(removed.begin() + static_cast<std::ptrdiff_t>(from),
              removed.begin() + static_cast<std::ptrdiff_t>(table_end(facts, table_header, lines.size())),
              true);
  };
  // Starts one line above the table to take the marker along; the marked() test has shown that
  // header - 1 exists.
  remove_table(header - 1, header);
  for (const std::size_t sub : entry.sub_headers) remove_table(sub, sub);
  // One blank line that separated a removed run from what stands above it goes with it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (removed[i] && !removed[i - 1] && trim(lines[i - 1]).empty()) removed[i - 1] = true;
  }
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) content += lines[i];
  }
  if (!trim(content).empty()) {
    // Text that no longer parses, or that still defines the entry in some other form, stops the
    // removal. Content left blank skips this check and is written as it is.
    const TomlFacts left = inspect_toml(content);
    if (!left.valid || left.kelvanto) return changed_entry(std::move(plan));
  }
  plan.action = "remove";
  plan.message = fmt::format("Remove Kelvanto from {}.", plan.target);
  plan.operation = WriteFile{path, std::move(content)};
  return plan;
}

}  // namespace kelvanto::app::agent_connect
