// Looking back before a meeting: the brief for a set of attendees or for a note's own
// participants, and the open items of earlier related meetings that a note does not carry yet.
#include <algorithm>
#include <optional>
#include <set>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/vault/accountability_brief.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_json.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

using Json = nlohmann::ordered_json;
using vault::AccountabilityNote;

CommandReply brief_reply(const vault::PrepBrief& brief) {
  return json_text_reply(base::json::write_compact(vault::to_json(brief)));
}

// The time is read once and passed down, so the whole brief is built against a single instant.
CommandReply prep_brief(CommandContext& context) {
  auto attendees = context.args().required_string_list("attendees");
  if (!attendees) return std::unexpected(attendees.error());
  auto topic = context.args().optional_string("topic");
  if (!topic) return std::unexpected(topic.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  const base::UtcInstant now = base::system_clock().now_utc();
  auto brief = vault::prep_brief(**vault, *attendees, *topic, now);
  if (!brief) return failed(brief.error());
  return brief_reply(*brief);
}

// The vault's notes and, among them, the one the "id" argument names.
struct NoteAmongOthers {
  // Sharing ownership keeps the vault the snapshot was read from, so later contact lookups use the
  // same one even if the current vault changes meanwhile.
  std::shared_ptr<vault::Vault> vault;
  std::string id;
  std::vector<AccountabilityNote> snapshot;
  std::optional<std::size_t> at;  // the named note's place in the snapshot
};

// A note that is not in the snapshot is no error here: the position stays empty and each caller
// decides. prep_brief_for_note fails with note_not_found, while meeting_carry_over replies with an
// empty list.
std::expected<NoteAmongOthers, std::string> find_in_snapshot(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto snapshot = vault::accountability_snapshot(**vault);
  if (!snapshot) return failed(snapshot.error());
  // The locals are moved from here, so the search below must use the id and snapshot inside found.
  // The place is kept as an index, which stays valid when the struct is moved to the caller, as
  // long as the snapshot itself is not changed.
  NoteAmongOthers found{std::move(*vault), std::move(*id), std::move(*snapshot), {}};
  const auto target = std::ranges::find(found.snapshot, found.id, &AccountabilityNote::id);
  if (target != found.snapshot.end()) found.at = static_cast<std::size_t>(target - found.snapshot.begin());
  return found;
}

// The brief cuts at the current time, not at the note's own start.
CommandReply prep_brief_for_note(CommandContext& context) {
  auto found = find_in_snapshot(context);
  if (!found) return std::unexpected(found.error());
  if (!found->at) return failed(vault::VaultError::note_not_found(found->id));
  const base::UtcInstant now = base::system_clock().now_utc();
  const auto target = found->snapshot.begin() + static_cast<std::ptrdiff_t>(*found->at);
  // The note is moved out before its slot is erased, because its participants and title are still
  // needed for the brief. Erasing it keeps the note from turning up as its own history; afterwards
  // both the iterator and the stored index are stale.
  const AccountabilityNote note = std::move(*target);
  found->snapshot.erase(target);
  // The brief is built from the snapshot alone and then completed in place with what the vault
  // itself has to supply, so the two calls must keep this order.
  vault::PrepBrief brief = vault::build_prep_brief(found->snapshot, note.participants, note.title, now);
  if (auto completed = vault::complete_prep_brief(*found->vault, brief); !completed)
    return failed(completed.error());
  return brief_reply(brief);
}

// One common participant is enough. Names are compared through same_participant and not by plain
// equality, and a note without participants is related to none.
bool shares_participant(const AccountabilityNote& a, const AccountabilityNote& b) {
  return std::ranges::any_of(a.participants, [&](const std::string& name) {
    return std::ranges::any_of(
        b.participants, [&](const std::string& other) { return vault::same_participant(name, other); });
  });
}

vault::MeetingRef meeting_of(const AccountabilityNote& note) {
  return {note.id, note.title, note.started_at};
}

// Collects open items from earlier meetings that share a participant with the target, newest
// meeting first, giving each item key once. When an item is open in two earlier meetings, the
// later meeting supplies its text, owner and due date.
std::vector<vault::AccountabilityItem> carry_over(const std::vector<AccountabilityNote>& snapshot,
                                                  const AccountabilityNote& target, base::UtcInstant now) {
  // Seeding with the target's own keys keeps out whatever the note already lists, whether that
  // item is open or closed there.
  std::set<std::string, std::less<>> taken;
  for (const vault::ItemSighting& own : vault::read_item_sightings(target.action_items))
    taken.insert(own.key);

  std::vector<const AccountabilityNote*> earlier;
  for (const AccountabilityNote& note : snapshot) {
    // The comparison is strict, so a meeting that starts at the same instant as the target is not
    // earlier.
    if (note.id != target.id && note.started_at < target.started_at && shares_participant(note, target))
      earlier.push_back(&note);
  }
  // Newest first decides which sighting wins in the loop below. Notes with equal starts keep their
  // snapshot order, so the result is repeatable.
  std::ranges::stable_sort(earlier, std::greater{},
                           [](const AccountabilityNote* note) { return note->started_at; });

  std::vector<vault::AccountabilityItem> items;
  for (const AccountabilityNote* note : earlier) {
    for (vault::ItemSighting& sighting : vault::read_item_sightings(note->action_items)) {
      // The insert both tests and records the key: second is false when the key is already there.
      // It runs only for sightings that are still open, so a closed one does not record its key.
      if (!vault::is_still_open(sighting.lifecycle) || !taken.insert(sighting.key).second) continue;
      vault::AccountabilityItem item;
      item.id = note->id + "#" + vault::id_slug(sighting.key);
      item.text = std::move(sighting.text);
      item.owner = std::move(sighting.owner);
      item.due = std::move(sighting.due);
      item.due_date = sighting.due_date;
      item.lifecycle = sighting.lifecycle;
      item.manual = sighting.manual;
      // Origin and last_seen name the same meeting and occurrences is 1, because later duplicates
      // are skipped and not counted: an item open in three earlier meetings still shows 1.
      item.origin = meeting_of(*note);
      item.last_seen = item.origin;
      item.occurrences = 1;
      item.carried = true;
      // Staleness is marked last, once the dates, lifecycle and meeting it may depend on are
      // filled in.
      vault::mark_staleness(item, now);
      items.push_back(std::move(item));
    }
  }
  return items;
}

CommandReply meeting_carry_over(CommandContext& context) {
  auto found = find_in_snapshot(context);
  if (!found) return std::unexpected(found.error());
  if (!found->at) return Json::array();
  const base::UtcInstant now = base::system_clock().now_utc();
  std::vector<vault::AccountabilityItem> items =
      carry_over(found->snapshot, found->snapshot[*found->at], now);
  if (auto resolved = vault::resolve_owner_contacts(*found->vault, items); !resolved)
    return failed(resolved.error());
  // Starting from an array makes a reply without items [] and not null.
  Json reply = Json::array();
  // Each item is written by the project's own JSON writer and parsed back, so it has the same form
  // as items that other replies write through that writer.
  for (const auto& item : items)
    reply.push_back(Json::parse(base::json::write_compact(vault::to_json(item))));
  return reply;
}

}  // namespace

Added add_brief_commands(CommandTable& table) {
  for (const CommandSpec& spec : {CommandSpec{"prep_brief", CommandMode::task, prep_brief},
                                  CommandSpec{"prep_brief_for_note", CommandMode::task, prep_brief_for_note},
                                  CommandSpec{"meeting_carry_over", CommandMode::task, meeting_carry_over}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::notes
