#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/mcp_audit/json_text.hpp"
#include "kelvanto/vault/note.hpp"

// Tolerant readers of a meeting note's header for the agent tools: a value of an unexpected shape
// gives an empty list or an absent field, never a failed call.
namespace kelvanto::mcp {

// The value without a tag on itself (tags deeper inside stay).
base::yaml::Node untagged(const base::yaml::Node& value);

// The header's "decisions" when it is a list of strings only; otherwise nothing.
std::vector<std::string> read_decisions(const vault::Note& note);

enum class ActionItemState { open, done, deferred };

struct HeaderActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::optional<base::CivilDate> due_date;
  std::optional<std::string> source;
  ActionItemState state = ActionItemState::open;
};

// Every entry but those that carry a YAML tag, which are left out.
std::vector<HeaderActionItem> read_action_items(const base::yaml::Node& list);

// The status word's class, nothing for a word in none.
std::optional<ActionItemState> normalize_action_status(std::string_view status);

struct HeaderChapter {
  std::string id;
  std::string title;
  std::string start_segment_id;
  std::string end_segment_id;
  std::string source;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<base::yaml::Entry> extra;  // every other key, in the entry's order
};

// Fails as a whole at the first entry without all seven keys of the right types.
std::expected<std::vector<HeaderChapter>, std::monostate> read_chapters(const base::yaml::Node& list);

// The recording's path relative to the vault: the audio value joined to the note's folder.
std::string audio_vault_path(std::string_view note_rel_path, std::string_view audio);

Json action_item_json(const HeaderActionItem& item);
Json chapter_json(const HeaderChapter& chapter);
// YAML to JSON as the chapter objects carry it: tagged values as {"!tag": value}.
Json yaml_to_json(const base::yaml::Node& value);

}  // namespace kelvanto::mcp
