/*
 * Builds the graph of action items and decisions by walking the notes twice, both times in order
 * of start time. Sightings of an item with the same normalized text, from notes that share a
 * participant, merge into one thread, and each thread becomes one item with the newest wording and
 * the oldest origin. Decisions stay separate records, linked to the one they supersede. Both walks
 * take "latest" to mean "processed last", so they depend on the order from by_start_time.
 * Staleness is worked out against the caller's instant instead of the system clock.
 */
#include "kelvanto/vault/accountability_graph.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <variant>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/decisions.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// Limit in bytes, which equals characters here because id_slug writes nothing but ASCII.
constexpr std::size_t kMaxIdSlugLength = 48;
// Two weeks, or 1,209,600 seconds. It applies to open items without a due date; those with one go
// stale by the calendar.
constexpr std::int64_t kStaleAfterSeconds = 14 * 86'400;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty list on either side gives false, so a note without participants starts a new thread for
// each of its items and never joins one.
bool shares_participant(std::span<const std::string> a, std::span<const std::string> b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (same_participant(x, y)) return true;
    }
  }
  return false;
}

MeetingRef meeting_of(const AccountabilityNote& note) {
  return MeetingRef{note.id, note.title, note.started_at};
}

// Whole seconds from `from` to `to`, the fraction cut off towards zero.
std::int64_t whole_seconds_between(base::UtcInstant from, base::UtcInstant to) {
  std::int64_t seconds = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // The two fields are subtracted apart, so a borrow is needed when their signs differ. From 10.9
  // s to 12.1 s gives seconds = 2 and negative nanos, hence 1; the reverse gives -2 and positive
  // nanos, hence -1.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

// A text status outranks the done flag, which counts when the status is missing, is not text or is
// a word that cannot be normalized. An open item becomes committed if somebody has taken it on.
ItemLifecycle lifecycle_of(const yaml::Node& entry, bool taken_on) {
  const ItemLifecycle still_open = taken_on ? ItemLifecycle::committed : ItemLifecycle::open;
  const yaml::Node* done_node = entry.find("done");
  const bool done =
      done_node != nullptr && done_node->is_scalar() && done_node->value() == yaml::Node::Value(true);
  const yaml::Node* status_node = entry.find("status");
  const std::optional<std::string_view> status = status_node ? status_node->as_string() : std::nullopt;
  if (!status) return done ? ItemLifecycle::done : still_open;
  switch (
      normalize_action_status(*status).value_or(done ? ActionStatusGroup::done : ActionStatusGroup::open)) {
    case ActionStatusGroup::open:
      return still_open;
    case ActionStatusGroup::done:
      return ItemLifecycle::done;
    case ActionStatusGroup::dropped:
      return ItemLifecycle::dropped;
  }
  return still_open;
}

// Returns positions into the span, leaving the notes where they are. The stable sort keeps notes
// with equal start times in their input order, so results are repeatable.
std::vector<std::size_t> by_start_time(std::span<const AccountabilityNote> notes) {
  std::vector<std::size_t> order(notes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return notes[a].started_at < notes[b].started_at; });
  return order;
}

// One item followed across meetings while the notes are walked. It is consumed by item_of once the
// walk is over.
struct ItemThread {
  std::string key;
  MeetingRef origin;
  MeetingRef last_seen;
  // Replaced as a whole by each newer sighting, so an owner or due date that the newest note omits
  // is not kept from an older one.
  ItemSighting latest;
  // Everyone from the notes seen so far. It grows with each sighting, so a meeting of Ann and Bob
  // and a later one of Bob and Cy let a third with just Cy join the thread.
  std::vector<std::string> participants;
  std::uint64_t occurrences = 1;
  // Fixed at the first sighting. A thread that starts out done or dropped never counts as carried,
  // even if the item is open later.
  bool open_at_first = false;
  bool carried = false;
};

// Names are compared without regard to ASCII case, and the spelling that came first stays.
void add_new_participants(std::vector<std::string>& into, std::span<const std::string> from) {
  for (const std::string& name : from) {
    const bool known = std::any_of(into.begin(), into.end(),
                                   [&](const std::string& own) { return same_participant(own, name); });
    if (!known) into.push_back(name);
  }
}

// Moves the thread's contents into the item, so the thread must not be used afterwards.
AccountabilityItem item_of(ItemThread& thread, base::UtcInstant now) {
  AccountabilityItem item;
  // Has to come before origin is moved out below, as the id needs its note id.
  item.id = thread.origin.note_id + "#" + id_slug(thread.key);
  item.text = std::move(thread.latest.text);
  item.owner = std::move(thread.latest.owner);
  item.due = std::move(thread.latest.due);
  item.due_date = thread.latest.due_date;
  item.lifecycle = thread.latest.lifecycle;
  item.manual = thread.latest.manual;
  item.origin = std::move(thread.origin);
  item.last_seen = std::move(thread.last_seen);
  item.occurrences = thread.occurrences;
  item.carried = thread.carried;
  // Runs last because it reads the lifecycle, due date and origin set above.
  mark_staleness(item, now);
  return item;
}

std::vector<AccountabilityItem> thread_items(std::span<const AccountabilityNote> notes,
                                             std::span<const std::size_t> order, base::UtcInstant now) {
  std::vector<ItemThread> threads;
  // Holds positions in threads rather than pointers, since threads may reallocate as it grows. One
  // key can have several threads when unrelated groups of people use the same words.
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t index : order) {
    const AccountabilityNote& note = notes[index];
    for (ItemSighting& sighting : read_item_sightings(note.action_items)) {
      std::vector<std::size_t>& group = groups[sighting.key];
      // Takes the oldest thread with a common participant if more than one would fit.
      auto found = std::find_if(group.begin(), group.end(), [&](std::size_t thread) {
        return shares_participant(threads[thread].participants, note.participants);
      });
      if (found != group.end()) {
        ItemThread& thread = threads[*found];
        thread.last_seen = meeting_of(note);
        thread.latest = std::move(sighting);
        // Counts sightings, not notes: the same text twice in one note with participants adds two.
        ++thread.occurrences;
        if (thread.open_at_first) thread.carried = true;
        add_new_participants(thread.participants, note.participants);
        continue;
      }
      group.push_back(threads.size());
      ItemThread thread;
      // Copied before the sighting is moved into latest, which would leave the key unspecified.
      thread.key = sighting.key;
      thread.origin = meeting_of(note);
      thread.last_seen = thread.origin;
      thread.open_at_first = is_still_open(sighting.lifecycle);
      thread.latest = std::move(sighting);
      thread.participants = note.participants;
      threads.push_back(std::move(thread));
    }
  }

  std::vector<AccountabilityItem> items;
  items.reserve(threads.size());
  for (ItemThread& thread : threads) items.push_back(item_of(thread, now));
  // Most recently seen first. The id settles ties so that the order does not hinge on the order of
  // the input.
  std::stable_sort(items.begin(), items.end(), [](const AccountabilityItem& a, const AccountabilityItem& b) {
    if (a.last_seen.started_at != b.last_seen.started_at)
      return a.last_seen.started_at > b.last_seen.started_at;
    return a.id < b.id;
  });
  return items;
}

// The participants pointer refers into the caller's notes, which outlive the walk, so no list is
// copied.
struct DecisionThreadEntry {
  std::size_t decision;  // position in the output
  const std::vector<std::string>* participants;
};

// Links decisions with the same normalized text and a common participant into chains. In a chain
// of A, B and C, B supersedes A and is superseded by C, and C alone stays current.
std::vector<AccountabilityDecision> chain_decisions(std::span<const AccountabilityNote> notes,
                                                    std::span<const std::size_t> order) {
  std::vector<AccountabilityDecision> decisions;
  std::unordered_map<std::string, std::vector<std::vector<DecisionThreadEntry>>> groups;
  for (std::size_t index : order) {
    const AccountabilityNote& note = notes[index];
    for (const yaml::Node& element : note.decisions) {
      std::optional<Decision> read = Decision::from_yaml(element);
      if (!read) continue;
      const std::string key = normalize_item_key(read->text);
      AccountabilityDecision decision;
      decision.id = note.id + "#" + id_slug(key);
      decision.text = std::move(read->text);
      if (read->status) {
        // A status word that cannot be normalized counts as decided. Without a status the member
        // keeps its initial value.
        decision.status = normalize_decision_status(*read->status).value_or(DecisionStatusGroup::decided);
      }
      decision.owner = std::move(read->owner);
      decision.meeting = meeting_of(note);
      // The index this decision will have after the push at the end of the loop body.
      const std::size_t position = decisions.size();

      std::vector<std::vector<DecisionThreadEntry>>& group = groups[key];
      auto thread =
          std::find_if(group.begin(), group.end(), [&](const std::vector<DecisionThreadEntry>& entries) {
            // Any earlier note in the chain may supply the common participant, not just the newest
            // one.
            return std::any_of(entries.begin(), entries.end(), [&](const DecisionThreadEntry& entry) {
              return shares_participant(*entry.participants, note.participants);
            });
          });
      if (thread != group.end()) {
        // The reference is valid only until decisions grows, so both links are set before the push
        // below.
        AccountabilityDecision& earlier = decisions[thread->back().decision];
        earlier.superseded_by = decision.id;
        earlier.current = false;
        decision.supersedes = earlier.id;
        thread->push_back({position, &note.participants});
      } else {
        group.push_back({{position, &note.participants}});
      }
      decisions.push_back(std::move(decision));
    }
  }
  // Must wait until all links are made, because sorting invalidates the positions held in groups.
  // The links themselves are ids and survive it.
  std::stable_sort(decisions.begin(), decisions.end(),
                   [](const AccountabilityDecision& a, const AccountabilityDecision& b) {
                     if (a.meeting.started_at != b.meeting.started_at)
                       return a.meeting.started_at > b.meeting.started_at;
                     return a.id < b.id;
                   });
  return decisions;
}

}  // namespace

// Sets the stale fields but never clears them, so it expects an item whose fields are still at
// their initial values.
void mark_staleness(AccountabilityItem& item, base::UtcInstant now) {
  if (!is_still_open(item.lifecycle)) return;
  if (item.due_date) {
    const std::int64_t today = base::days_from_civil(base::to_civil(now).date);
    const std::int64_t due = base::days_from_civil(*item.due_date);
    // An item due today is not yet stale. Due on the 10th and viewed on the 12th, it is stale by 2
    // days.
    if (today > due) {
      item.stale = true;
      item.stale_days = today - due;
    }
  } else {
    // Age runs from the first meeting, so mentioning an item again does not make it fresh. Exactly
    // 14 days is already stale, and 15.5 days is reported as 15.
    const std::int64_t elapsed = whole_seconds_between(item.origin.started_at, now);
    if (elapsed >= kStaleAfterSeconds) {
      item.stale = true;
      item.stale_days = elapsed / kSecondsPerDay;
    }
  }
}

// Letters beyond ASCII must match byte for byte, and surrounding spaces count as part of the name.
bool same_participant(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A missing key and a value that is not a list both give an empty result, not an error.
std::vector<yaml::Node> note_accountability_entries(const Frontmatter& header, std::string_view key) {
  const yaml::Node* list = find_extra_key(header.extra, key);
  if (list == nullptr || !list->is_sequence()) return {};
  return list->items();
}

AccountabilityNote accountability_note(std::string id, std::string title, base::UtcInstant started_at,
                                       std::vector<std::string> participants, const Frontmatter& header) {
  return AccountabilityNote{std::move(id),
                            std::move(title),
                            started_at,
                            std::move(participants),
                            note_accountability_entries(header, "action_items"),
                            note_accountability_entries(header, "decisions")};
}

std::vector<ItemSighting> read_item_sightings(std::span<const yaml::Node> action_items) {
  std::vector<ItemSighting> sightings;
  for (const yaml::Node& entry : action_items) {
    if (!entry.is_mapping()) continue;
    std::optional<std::string> text = yaml_string_field(entry, "text");
    // Entries without usable text are skipped, as they would have no key to be threaded by.
    if (!text) continue;
    ItemSighting sighting;
    sighting.key = normalize_item_key(*text);
    sighting.text = std::move(*text);
    sighting.owner = yaml_string_field(entry, "owner");
    sighting.due = yaml_string_field(entry, "due");
    if (const std::optional<std::string> due_date = yaml_string_field(entry, "due_date")) {
      // A date that does not parse is dropped, while the free wording in due is kept.
      if (auto date = base::parse_ymd(*due_date)) sighting.due_date = *date;
    }
    const yaml::Node* source = entry.find("source");
    sighting.manual = source != nullptr && source->as_string() == "manual";
    // Needs owner and manual to be filled in first: either one makes an open item count as taken
    // on.
    sighting.lifecycle = lifecycle_of(entry, sighting.owner.has_value() || sighting.manual);
    sightings.push_back(std::move(sighting));
  }
  return sightings;
}

// Keeps ASCII letters and digits and turns each run of anything else into one hyphen, so "send q3
// report (draft)" becomes "send-q3-report-draft". A key without such characters gives an empty
// slug.
std::string id_slug(std::string_view key) {
  std::string slug;
  std::size_t pos = 0;
  // Each round adds at most one byte, so the length cannot overshoot the limit. A cut may leave a
  // hyphen at the end, which is stripped below.
  while (slug.size() < kMaxIdSlugLength) {
    const std::optional<char32_t> c = base::unicode::next_scalar(key, pos);
    if (!c) break;
    const bool alnum = (*c >= U'a' && *c <= U'z') || (*c >= U'A' && *c <= U'Z') || (*c >= U'0' && *c <= U'9');
    if (alnum) {
      slug += static_cast<char>(*c);
    } else if (!slug.empty() && !slug.ends_with('-')) {
      slug += '-';
    }
  }
  while (slug.ends_with('-')) slug.pop_back();
  return slug;
}

AccountabilityGraph build_accountability_graph(std::span<const AccountabilityNote> notes,
                                               base::UtcInstant now) {
  const std::vector<std::size_t> order = by_start_time(notes);
  return AccountabilityGraph{thread_items(notes, order, now), chain_decisions(notes, order), now};
}

}  // namespace kelvanto::vault
