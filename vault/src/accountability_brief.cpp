/*
 * Builds a preparation brief for a set of attendees from notes held in memory, then completes it
 * from disk. build_prep_brief keeps the notes that started before now and share a participant,
 * builds the accountability graph from those alone, and filters its items and decisions.
 * complete_prep_brief runs on that result, because it resolves owners in the open items and needs
 * the last encounter's note id to fetch the summary.
 */
#include "kelvanto/vault/accountability_brief.hpp"

#include <algorithm>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/action_items.hpp"

namespace kelvanto::vault {

namespace {

constexpr std::size_t kMinTopicWordBytes = 3;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Splits the normalized topic at spaces and drops short pieces: a key "q3 budget plan" gives
// "budget" and "plan". The limit counts bytes, so two accented letters of two bytes each pass it.
std::vector<std::string> topic_words(std::optional<std::string_view> topic) {
  std::vector<std::string> words;
  if (!topic) return words;
  const std::string key = normalize_item_key(*topic);
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find(' ', start);
    if (end == std::string::npos) end = key.size();
    if (end - start >= kMinTopicWordBytes) words.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool mentions_topic(const AccountabilityDecision& decision, std::span<const std::string> words) {
  // No usable words means no filter, so a missing topic, or one made only of short words, lets
  // each decision through.
  if (words.empty()) return true;
  const std::string key = normalize_item_key(decision.text);
  // One matching word is enough, and it may sit inside a longer one: "plan" matches "planning".
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& word) { return key.find(word) != std::string::npos; });
}

}  // namespace

std::vector<AccountabilityNote> related_earlier_notes(std::span<const AccountabilityNote> notes,
                                                      std::span<const std::string> attendees,
                                                      base::UtcInstant now) {
  std::vector<AccountabilityNote> related;
  for (const AccountabilityNote& note : notes) {
    // A note starting exactly at now is left out too, which keeps the elapsed time computed from
    // these notes from going negative.
    if (!(note.started_at < now)) continue;
    const bool met =
        std::any_of(note.participants.begin(), note.participants.end(), [&](const std::string& who) {
          return std::any_of(attendees.begin(), attendees.end(),
                             [&](const std::string& attendee) { return same_participant(who, attendee); });
        });
    if (met) related.push_back(note);
  }
  return related;
}

PrepBrief build_prep_brief(std::span<const AccountabilityNote> notes, std::span<const std::string> attendees,
                           std::optional<std::string_view> topic, base::UtcInstant now) {
  const std::vector<AccountabilityNote> related = related_earlier_notes(notes, attendees, now);
  AccountabilityGraph graph = build_accountability_graph(related, now);

  PrepBrief brief;
  brief.attendees.assign(attendees.begin(), attendees.end());
  if (topic) brief.topic = std::string(*topic);
  for (AccountabilityItem& item : graph.actions) {
    if (is_still_open(item.lifecycle)) brief.open_items.push_back(std::move(item));
  }
  const std::vector<std::string> words = topic_words(topic);
  for (AccountabilityDecision& decision : graph.decisions) {
    if (decision.current && decision.status != DecisionStatusGroup::reversed &&
        mentions_topic(decision, words)) {
      brief.open_decisions.push_back(std::move(decision));
    }
  }
  const AccountabilityNote* last = nullptr;
  for (const AccountabilityNote& note : related) {
    // On equal start times the later note in the list wins.
    if (last == nullptr || !(note.started_at < last->started_at)) last = &note;
  }
  if (last != nullptr) {
    // Borrows one second when now's nanosecond part is the smaller. From 0 s 500,000,000 ns to
    // 172,800 s 0 ns gives 172,799 seconds, so one whole day and not two.
    const std::int64_t seconds =
        now.seconds - last->started_at.seconds - (now.nanos < last->started_at.nanos);
    brief.last_encounter = LastEncounter{MeetingRef{last->id, last->title, last->started_at}, std::nullopt,
                                         seconds / kSecondsPerDay};
  }
  brief.generated_at = now;
  return brief;
}

std::expected<void, VaultError> complete_prep_brief(const std::filesystem::path& root, PrepBrief& brief,
                                                    const NoteReader& read_note) {
  // Only a failure to resolve owners is reported. From here on, a note that can't be read or has
  // no text summary just leaves the brief without one.
  if (auto resolved = resolve_owner_contacts(root, brief.open_items); !resolved) return resolved;
  if (!brief.last_encounter) return {};
  auto note = read_note(brief.last_encounter->meeting.note_id);
  if (!note) return {};
  const base::yaml::Node* summary = find_extra_key(note->frontmatter.extra, "summary");
  if (summary == nullptr) return {};
  const std::optional<std::string_view> text = summary->as_string();
  if (!text) return {};
  const std::string_view trimmed = base::unicode::trim(*text);
  // Blank text and text starting with an underscore are skipped. The test looks at the trimmed
  // text, but the summary keeps its original spacing.
  if (!trimmed.empty() && !trimmed.starts_with('_')) brief.last_encounter->summary = std::string(*text);
  return {};
}

}  // namespace kelvanto::vault
