/*
 * Builds a short one-line description of a tool call that avoids repeating free text from its
 * arguments. A fixed table names the keys considered for each tool, and render() decides whether a
 * key's value can be shown. summarize_request() gathers the remaining keys as bare names, adds the
 * names of patched fields and caps the length.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/tools_call.hpp"

namespace kelvanto::mcp {
namespace {

// The views point at string literals, so rows can live as long as the static table. The order of
// `keys` is the order of the output.
struct SummaryRow {
  std::string_view tool;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> patch_keys;  // sorted
};

// The array size must follow the number of rows: too small does not compile, and too large leaves
// extra rows with an empty tool name.
const std::array<SummaryRow, 10>& summary_table() {
  static const std::array<SummaryRow, 10> table = {{
      {"get_person", {"slug"}, {}},
      {"propose_person_update", {"slug"}, {"company", "email", "phone", "role"}},
      {"get_meeting", {"id", "meeting_id", "include_transcript", "include_audio_path"}, {}},
      {"list_people", {"query"}, {}},
      {"list_decisions", {"from", "to", "people"}, {}},
      {"search_meetings", {"query", "from", "to", "people", "limit"}, {}},
      {"list_action_items", {"status", "owner", "from", "to", "topic", "due_before", "has_due"}, {}},
      {"get_transcript_segments", {"meeting_id", "speaker", "start", "end"}, {}},
      {"propose_action_item_update", {"meeting_id", "action_item_id"}, {"due", "owner", "text"}},
      {"propose_meeting_metadata_update", {"meeting_id"}, {"tags", "title"}},
  }};
  return table;
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// key=value for the keys whose values say nothing the agent wrote; nothing means "name only".
std::optional<std::string> render(std::string_view key, const Json& value) {
  if (one_of(key, {"from", "to", "due_before"})) {
    if (value.is_string() && base::parse_ymd(value.get_ref<const std::string&>())) {
      return std::string(key) + "=" + value.get<std::string>();
    }
    return std::nullopt;
  }
  if (one_of(key, {"include_transcript", "include_audio_path", "has_due"})) {
    if (value.is_boolean()) return std::string(key) + "=" + (value.get<bool>() ? "true" : "false");
    return std::nullopt;
  }
  if (one_of(key, {"limit", "start", "end"})) {
    // Unsigned values are compared as unsigned, since a huge one read as int64 could turn
    // negative. 25 passes; -1 and 2.5 leave only the key's name.
    bool in_range = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= 1'000'000'000
                        : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                              value.get<std::int64_t>() <= 1'000'000'000;
    if (in_range) return std::string(key) + "=" + std::to_string(value.get<std::uint64_t>());
    return std::nullopt;
  }
  if (key == "people" && value.is_array()) {
    return "people_count=" + std::to_string(std::min<std::size_t>(value.size(), 1000));
  }
  return std::nullopt;
}

constexpr std::size_t kMaxSummaryScalars = 240;

}  // namespace

// A search_meetings call with a query, two people and a limit of 25 gives "fields=query
// people_count=2 limit=25". An unknown tool, arguments that are not an object, or no listed key
// gives nothing.
std::optional<std::string> summarize_request(std::string_view tool, const Json& arguments) {
  auto row = std::find_if(summary_table().begin(), summary_table().end(),
                          [&](const SummaryRow& r) { return r.tool == tool; });
  if (row == summary_table().end() || !arguments.is_object()) return std::nullopt;

  std::vector<std::string> parts;
  std::string names;
  for (std::string_view key : row->keys) {
    auto it = arguments.find(key);
    if (it == arguments.end()) continue;
    if (auto rendered = render(key, *it)) {
      parts.push_back(std::move(*rendered));
    } else {
      if (!names.empty()) names += ',';
      names += key;
    }
  }
  // Bare names go in front, wherever their keys stood in the row.
  if (!names.empty()) parts.insert(parts.begin(), "fields=" + names);

  if (auto patch = arguments.find("patch"); patch != arguments.end() && patch->is_object()) {
    std::string fields;
    for (std::string_view key : row->patch_keys) {
      if (!patch->contains(key)) continue;
      if (!fields.empty()) fields += ',';
      fields += key;
    }
    if (!fields.empty()) parts.push_back("patch_fields=" + fields);
  }
  if (parts.empty()) return std::nullopt;

  std::string summary;
  for (const auto& part : parts) {
    if (!summary.empty()) summary += ' ';
    summary += part;
  }
  // The limit counts Unicode scalars, not bytes: 239 are kept and the ellipsis is the 240th.
  if (base::unicode::scalar_count(summary) > kMaxSummaryScalars) {
    summary = std::string(base::unicode::truncate_scalars(summary, kMaxSummaryScalars - 1)) + "\u2026";
  }
  return summary;
}

}  // namespace kelvanto::mcp
