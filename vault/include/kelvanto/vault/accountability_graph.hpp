#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/accountability.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

// The elements of the header list under `key` (tags looked through); empty when it is missing
// or not a list.
std::vector<base::yaml::Node> note_accountability_entries(const Frontmatter& header, std::string_view key);

// A note for the views: the given index values and the header's `action_items` and `decisions`.
AccountabilityNote accountability_note(std::string id, std::string title, base::UtcInstant started_at,
                                       std::vector<std::string> participants, const Frontmatter& header);

// One sighting per mapping element with a non-blank `text`, in list order.
std::vector<ItemSighting> read_item_sightings(std::span<const base::yaml::Node> action_items);

// ASCII letters and digits kept, other runs folded into one "-", none leading or trailing, at
// most 48 characters; may be empty.
std::string id_slug(std::string_view key);

// Items threaded across meetings that share a participant, decisions with their supersession
// chains, staleness as of `now`. Owners are not matched to contacts here.
AccountabilityGraph build_accountability_graph(std::span<const AccountabilityNote> notes,
                                               base::UtcInstant now);

// Sets `stale` and `stale_days` of an open or committed item as of `now`: past its due date, or
// without one first raised (its origin's start) at least 14 days ago.
void mark_staleness(AccountabilityItem& item, base::UtcInstant now);

// Two participant names match when they are equal ignoring ASCII letter case.
bool same_participant(std::string_view a, std::string_view b);

}  // namespace kelvanto::vault
