/*
 * Translates between a note's header and the JSON of the metadata panel, in both directions. On
 * the way out, note_metadata_json takes the summary parts from summary_of_header and looks up a
 * few extra keys itself, with helpers that turn a missing or odd value into nothing. On the way
 * in, action_item_repr_from_json is strict: a value of the wrong type rejects the item, and with
 * it the update that carried it. The functions share no state.
 */
#include "metadata_json.hpp"

#include <variant>

#include "kelvanto/app/pipeline/summary_values.hpp"
#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::app::notes {
namespace {

using Json = nlohmann::ordered_json;

// The text is written in each case, other keys only when set. The key names are those
// action_item_repr_from_json reads, so an item can come back as it was sent.
Json action_item_json(const summarize::GeneratedActionItem& item) {
  Json out{{"text", item.text}};
  if (item.owner) out["owner"] = *item.owner;
  if (item.due) out["due"] = *item.due;
  if (item.due_date) out["due_date"] = base::format_ymd(*item.due_date);
  if (item.source) out["source"] = *item.source;
  if (item.done) out["done"] = *item.done;
  // A status without a stored word leaves the key out.
  if (const auto word = summarize::stored_word(item.status)) out["status"] = *word;
  return out;
}

// Accepts the boolean true alone; an absent key, a list, a number or a text counts as false.
bool is_true(const base::yaml::Node* value) {
  if (value == nullptr || !value->is_scalar()) return false;
  // Kept in a local because get_if returns a pointer into it.
  const auto resolved = value->value();
  const bool* flag = std::get_if<bool>(&resolved);
  return flag != nullptr && *flag;
}

std::optional<std::string> calendar_title(const base::yaml::Node* calendar) {
  if (calendar == nullptr || !calendar->is_mapping()) return std::nullopt;
  const base::yaml::Node* title = calendar->find("title");
  const auto text = title != nullptr ? title->as_string() : std::nullopt;
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The lanes whose source went during the recording, from the stored capture health:
// [{"lane", "lost_at_ms"}], mic first.
Json lost_lanes(const base::yaml::Node* health) {
  Json lanes = Json::array();
  if (health == nullptr || !health->is_mapping()) return lanes;
  // The fixed list sets the order of the reply, whatever the order in the header. "mic" is looked
  // up as "mic_lane_lost_at_ms".
  for (const std::string_view lane : {"mic", "system"}) {
    const base::yaml::Node* at = health->find(std::string(lane) + "_lane_lost_at_ms");
    if (at == nullptr || !at->is_scalar()) continue;
    const auto value = at->value();
    // An integer may resolve as signed or unsigned, so both are tried. 4200 is listed and so is 0,
    // while -1 matches neither branch and its lane is skipped.
    if (const auto* number = std::get_if<std::int64_t>(&value); number && *number >= 0)
      lanes.push_back(Json{{"lane", lane}, {"lost_at_ms", *number}});
    else if (const auto* big = std::get_if<std::uint64_t>(&value))
      lanes.push_back(Json{{"lane", lane}, {"lost_at_ms", *big}});
  }
  return lanes;
}

}  // namespace

Json note_metadata_json(const vault::Frontmatter& header) {
  const auto summary = pipeline::summary_of_header(header);
  Json items = Json::array();
  for (const auto& item : summary.action_items) items.push_back(action_item_json(item));
  Json decisions = Json::array();
  // Only the text goes out; a decision's other members stay behind.
  for (const auto& decision : summary.decisions) decisions.push_back(decision.text);
  Json out{{"participants", header.participants},
           {"tags", header.tags},
           {"summary", summary.summary},
           {"action_items", std::move(items)},
           {"decisions", std::move(decisions)}};
  if (is_true(vault::find_extra_key(header.extra, "summary_degraded"))) out["summary_degraded"] = true;
  if (auto title = calendar_title(vault::find_extra_key(header.extra, "calendar")))
    out["calendar_title"] = *title;
  // An empty list drops the key, so its presence alone means that a lane was lost.
  if (auto lost = lost_lanes(vault::find_extra_key(header.extra, "capture_health")); !lost.empty())
    out["lost_lanes"] = std::move(lost);
  return out;
}

std::expected<summarize::ActionItemRepr, std::string> action_item_repr_from_json(
    const nlohmann::json& value) {
  // Shared by all mismatches, so the error doesn't tell which key was wrong.
  constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ActionItemRepr";
  if (value.is_string()) return summarize::ActionItemRepr{value.get<std::string>()};
  if (!value.is_object()) return std::unexpected(std::string(kNoVariant));
  summarize::ActionItemRepr::Full full;
  // Pairs each key with the member it fills, so one loop applies the same rules to all six. None
  // is required here: {} gives an item with nothing set.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"text", &full.text},         {"owner", &full.owner},   {"due", &full.due},
      {"due_date", &full.due_date}, {"source", &full.source}, {"status", &full.status}};
  for (const auto& [key, target] : texts) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string(kNoVariant));
    *target = it->get<std::string>();
  }
  // Handled apart from the texts since it must be a boolean; "true" and 1 are both rejected.
  if (const auto it = value.find("done"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string(kNoVariant));
    full.done = it->get<bool>();
  }
  return summarize::ActionItemRepr{std::move(full)};
}

}  // namespace kelvanto::app::notes
