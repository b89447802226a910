#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"

// Action items as the entries of a note header's `action_items` list. The entry is the stored
// truth; `ActionItem` is a read-only view of it, and writers only set and remove keys of the
// entry's mapping so that keys other programs added survive.
namespace kelvanto::vault {

class ActionStatus {
 public:
  enum Value : std::uint8_t { todo, in_progress, done, cancelled, deferred };

  constexpr ActionStatus() = default;
  constexpr ActionStatus(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Reads a status as a model or a person wrote it ("In-Progress", "wont_do", "on hold").
  // Nothing for an empty text and for words it does not know.
  static std::optional<ActionStatus> parse_lenient(std::string_view text);
  // Exactly one of the five stored words.
  static std::optional<ActionStatus> from_word(std::string_view word);
  // The stored and transmitted form: "todo", "in_progress", "done", "cancelled", "deferred".
  std::string_view word() const;

 private:
  Value value_ = todo;
};

struct ActionItem {
  std::string id;  // as stored, possibly empty
  std::string text;
  ActionStatus status;
  std::optional<std::string> owner;
  std::optional<std::string> due;  // free text such as "Friday"
  std::optional<base::CivilDate> due_date;
  std::optional<base::UtcInstant> created;
  std::optional<std::string> source_meeting;
  std::vector<std::string> participants;
  std::vector<std::string> topics;
  bool manual = false;  // `source` is exactly "manual"

  // Nothing when the entry is not a mapping with a non-blank text; no other key can make it
  // unreadable.
  static std::optional<ActionItem> from_yaml(const base::yaml::Node& entry);

  friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The key's text value, trimmed; nothing when missing, not text or blank.
std::optional<std::string> yaml_string_field(const base::yaml::Node& mapping, std::string_view key);
// The key's list: its text elements trimmed, blank and non-text elements dropped.
std::vector<std::string> yaml_string_list_field(const base::yaml::Node& mapping, std::string_view key);

// Leaves a mapping entry in the canonical stored form of `status`: `status` holds the word
// (removed for todo), `done` holds true only for done. Keys already right are not touched.
void write_action_status(base::yaml::Node& entry, ActionStatus status);

// Ticks (done) or un-ticks a mapping entry, which from then on counts as the user's own
// (`source` "manual"). Un-ticking changes only a done item.
void toggle_action_item(base::yaml::Node& entry, bool done);

// The comparison key of an item or decision text: white-space runs folded to one space, ends
// trimmed, ASCII letters lower-cased.
std::string normalize_item_key(std::string_view text);

}  // namespace kelvanto::vault
