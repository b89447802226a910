#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/status_normalize.hpp"

// The records of the cross-meeting views: action items followed as threads across meetings,
// decisions with the ones that replace them, and the brief before meeting people again. They
// are built on demand and never stored; their ids are derived, "<note id>#<slug>".
namespace kelvanto::vault {

// One note as the views see it: identity from its index row, the two lists from its header.
struct AccountabilityNote {
  std::string id;
  std::string title;
  base::UtcInstant started_at;
  std::vector<std::string> participants;
  std::vector<base::yaml::Node> action_items;
  std::vector<base::yaml::Node> decisions;
};

struct MeetingRef {
  std::string note_id;
  std::string title;
  base::UtcInstant started_at;
  friend bool operator==(const MeetingRef&, const MeetingRef&) = default;
};

// Still open while `open` (nobody took it on) or `committed` (an owner, or added by hand).
enum class ItemLifecycle { open, committed, done, dropped };
std::string_view lifecycle_word(ItemLifecycle lifecycle);
bool is_still_open(ItemLifecycle lifecycle);

// One action-item entry as the views read it.
struct ItemSighting {
  std::string text;
  std::string key;  // normalize_item_key of the text
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::optional<base::CivilDate> due_date;
  bool manual = false;
  ItemLifecycle lifecycle = ItemLifecycle::open;
  friend bool operator==(const ItemSighting&, const ItemSighting&) = default;
};

struct AccountabilityItem {
  std::string id;  // origin note id, "#", id_slug of the key
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> owner_contact;  // slug of the contact the owner matched
  bool owner_voice_backed = false;           // that contact has an enrolled voice
  std::optional<std::string> due;
  std::optional<base::CivilDate> due_date;
  ItemLifecycle lifecycle = ItemLifecycle::open;
  bool manual = false;
  MeetingRef origin;
  MeetingRef last_seen;
  std::uint64_t occurrences = 0;
  bool carried = false;  // open at its first sighting and sighted again since
  bool stale = false;
  std::optional<std::int64_t> stale_days;
};

std::string_view decision_status_word(DecisionStatusGroup status);

struct AccountabilityDecision {
  std::string id;  // note id, "#", id_slug of the key
  std::string text;
  DecisionStatusGroup status = DecisionStatusGroup::decided;
  std::optional<std::string> owner;
  MeetingRef meeting;
  std::optional<std::string> superseded_by;
  std::optional<std::string> supersedes;
  bool current = true;
};

struct AccountabilityGraph {
  std::vector<AccountabilityItem> actions;
  std::vector<AccountabilityDecision> decisions;
  base::UtcInstant generated_at;
};

struct LastEncounter {
  MeetingRef meeting;
  std::optional<std::string> summary;
  std::int64_t days_ago = 0;
};

struct PrepBrief {
  std::vector<std::string> attendees;
  std::optional<std::string> topic;
  std::optional<LastEncounter> last_encounter;
  std::vector<AccountabilityItem> open_items;
  std::vector<AccountabilityDecision> open_decisions;
  base::UtcInstant generated_at;
};

}  // namespace kelvanto::vault
