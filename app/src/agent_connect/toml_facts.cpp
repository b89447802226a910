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

#include <algorithm>
#include <string>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "toml_guard.hpp"

namespace kelvanto::app::agent_connect {
namespace {

// Table headers told from the parse: a table whose source starts on a line that starts with "["
// (a dotted key or an inline table starts elsewhere; a "[" inside a string is no table at all).
class Headers {
 public:
  explicit Headers(std::string_view text) {
    while (!text.empty()) {
      const auto newline = text.find('\n');
      lines_.push_back(text.substr(0, newline));
      if (newline == std::string_view::npos) break;
      text.remove_prefix(newline + 1);
    }
  }

  static std::size_t line_of(const toml::node& node) { return node.source().begin.line - 1; }

  bool has_header(const toml::table& table) const {
    const std::size_t line = table.source().begin.line;
    return !table.is_inline() && line >= 1 && line <= lines_.size() &&
           base::unicode::trim_start(lines_[line - 1]).starts_with('[');
  }

  // The header lines of `table` (when it has one) and of every table under it.
  void collect(const toml::table& table, std::vector<std::size_t>& out) const {
    if (has_header(table)) out.push_back(line_of(table));
    collect_below(table, out);
  }
  void collect_below(const toml::table& table, std::vector<std::size_t>& out) const {
    for (auto&& [key, value] : table) {
      if (const toml::table* sub = value.as_table()) {
        collect(*sub, out);
      } else if (const toml::array* array = value.as_array()) {
        collect_array(*array, out);
      }
    }
  }
  void collect_array(const toml::array& array, std::vector<std::size_t>& out) const {
    for (const toml::node& element : array) {
      if (const toml::table* item = element.as_table()) collect(*item, out);
    }
  }

 private:
  std::vector<std::string_view> lines_;
};

LineSpan span_of(const toml::node& node) {
  return {node.source().begin.line - 1, node.source().end.line - 1};
}

void sort_unique(std::vector<std::size_t>& lines) {
  std::ranges::sort(lines);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
}

KelvantoEntry read_entry(const toml::node& node, const Headers& headers) {
  KelvantoEntry entry;
  const toml::table* table = node.as_table();
  if (table == nullptr || table->is_inline()) {
    entry.own_keys = true;
    return entry;
  }
  std::vector<std::size_t> below;
  for (auto&& [key, value] : *table) {
    bool sub_table = false;
    if (const toml::table* sub = value.as_table()) {
      sub_table = headers.has_header(*sub);
      headers.collect(*sub, below);
    } else if (const toml::array* array = value.as_array(); array && array->is_array_of_tables()) {
      sub_table = std::ranges::all_of(
          *array, [&](const toml::node& element) { return headers.has_header(*element.as_table()); });
      headers.collect_array(*array, below);
    }
    if (!sub_table) entry.own_keys = true;
  }
  sort_unique(below);
  // A table made only by headers under it starts at the first of them, which is not its own.
  if (headers.has_header(*table) && !std::ranges::binary_search(below, Headers::line_of(*table)))
    entry.header = Headers::line_of(*table);
  entry.sub_headers = std::move(below);
  if (const toml::node* command = table->get("command")) {
    if (const auto* text = command->as_string()) {
      entry.command = text->get();
      entry.command_lines = span_of(*command);
    }
  }
  if (const toml::node* args = table->get("args")) {
    if (const toml::array* array = args->as_array()) {
      std::vector<std::string> texts;
      for (const toml::node& element : *array) {
        if (const auto* text = element.as_string()) texts.push_back(text->get());
      }
      if (texts.size() == array->size()) {
        entry.args = std::move(texts);
        entry.args_lines = span_of(*args);
      }
    }
  }
  return entry;
}

}  // namespace

TomlFacts inspect_toml(std::string_view text) {
  std::string safe(text);
  if (!make_safe_for_toml(safe)) return {};
  toml::parse_result parsed = toml::parse(safe);
  if (!parsed) return {};
  const Headers headers(text);
  TomlFacts facts;
  facts.valid = true;
  headers.collect_below(parsed.table(), facts.header_lines);
  sort_unique(facts.header_lines);
  if (const toml::table* servers = parsed.table()["mcp_servers"].as_table()) {
    if (const toml::node* kelvanto = servers->get("kelvanto"))
      facts.kelvanto = read_entry(*kelvanto, headers);
  }
  return facts;
}

}  // namespace kelvanto::app::agent_connect
