/*
 * Lists the distinct topics of the vault, sorted, with an optional prefix filter. Note rows are
 * taken from the index under its lock, then their tags are trimmed and lowered outside it.
 */
#include "kelvanto/mcp/topic_tools.hpp"

#include <set>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/tool_arguments.hpp"
#include "kelvanto/vault/index_rows.hpp"

namespace kelvanto::mcp {

ToolOutput list_topics(vault::Vault& vault, const Json& arguments) {
  auto given = optional_string_arg(arguments, "prefix");
  if (!given) return tool_error(given.error());
  const std::string prefix = *given ? base::unicode::to_lower(base::unicode::trim(**given)) : std::string();

  std::vector<vault::NoteRow> notes;
  {
    // The inner scope releases the index before the tags are processed.
    auto index = vault.lock_index();
    auto rows = index->list_notes();
    if (!rows) return tool_error("vault error: " + rows.error().message());
    notes = std::move(*rows);
  }
  std::set<std::string> topics;
  for (const auto& note : notes) {
    for (const auto& tag : note.tags) {
      std::string topic = base::unicode::to_lower(base::unicode::trim(tag));
      // An empty prefix matches every topic. "Pricing" and " pricing " fold into one entry.
      if (!topic.empty() && topic.starts_with(prefix)) topics.insert(std::move(topic));
    }
  }
  return ToolOutput{
      Json{{"ok", true}, {"topics", Json(std::vector<std::string>(topics.begin(), topics.end()))}}, false};
}

}  // namespace kelvanto::mcp
