#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_rows.hpp"

// Applying a generated summary (participants, tags, header keys, summary Markdown) to a note the
// user may also have edited, and the action-item operations every writer of `action_items`
// shares: normalisation, the stored status form and the "## Action items" section.
namespace kelvanto::vault {

class Vault;

// Header keys a merge replaces as a whole.
inline constexpr std::string_view kSummaryKey = "summary";
inline constexpr std::string_view kActionItemsKey = "action_items";
inline constexpr std::string_view kDecisionsKey = "decisions";
inline constexpr std::string_view kSummaryDegradedKey = "summary_degraded";

inline constexpr std::string_view kNoneCapturedLine = "- [ ] _None captured._";

// What becomes of list entries that are not action items (a plain string, a mapping without
// text): a generated list drops them, an edit of the stored list keeps them as they are.
enum class OtherEntries { drop, keep };

// Gives every item an `id` (and then a `created` time), a `source_meeting` and its status in
// canonical stored form; other entries are dropped or kept untouched.
void normalize_action_items(std::vector<base::yaml::Node>& items, std::string_view note_id,
                            base::UtcInstant now, base::IdSource& ids = base::random_id_source(),
                            OtherEntries others = OtherEntries::drop);

// Writes `status` in its stored form (`status` word, `done` only for done); true when the item
// changed.
bool set_action_item_status_value(base::yaml::Node& item, ActionStatus status);

// "^ai-" and the trimmed id with ASCII letters lower-cased: the item's block anchor.
std::string action_item_anchor(std::string_view id);

// `base_md` with its "## Action items" section replaced (or inserted before "## Transcript", or
// appended) by one rendered from `action_items`. Unchanged when there are no items and no section.
std::string render_action_items_section(std::string_view base_md, const base::yaml::Node* action_items);
// The name the note commands use for the same rendering.
inline std::string render_accountability_sections(std::string_view base_md,
                                                  const base::yaml::Node* action_items) {
  return render_action_items_section(base_md, action_items);
}

// The stored action-item entries an incoming list stands for: those its author was shown. A
// generated summary stands for the entries that read as action items.
using StandsFor = std::function<bool(const base::yaml::Node& stored_entry)>;

// Replaces participants and tags, matches the incoming action items to the stored entries they
// stand for (by text, then by position) so identities survive, keeps every other stored entry in
// its place, replaces `summary`, `action_items` and `decisions` with `extra`'s, and rebuilds the
// body from `summary_md` keeping "## My notes" and the transcript. Under the note's edit lock;
// returns the re-read index row.
std::expected<NoteRow, VaultError> merge_generated_into_note(
    Vault& vault, std::string_view note_id, std::vector<std::string> participants,
    std::vector<std::string> tags, const ExtraMap& extra, std::string_view summary_md,
    base::Clock& clock = base::system_clock(), base::IdSource& ids = base::random_id_source(),
    const StandsFor& stands_for = nullptr);

// Sets (true) or removes (false) the header flag `summary_degraded`. The note is rewritten even
// when nothing changed, and not re-indexed.
std::expected<void, VaultError> set_summary_degraded(Vault& vault, std::string_view note_id, bool degraded);

}  // namespace kelvanto::vault
