// person_meetings and meetings_in_range: at most 25 meetings, newest first, as the index orders them.
#include <fmt/format.h>

#include <set>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "kelvanto/vault/vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {
namespace {

constexpr std::size_t kMaxMeetingRows = 25;
constexpr std::int64_t kSecondsPerDay = 86400;

Json meeting_row(const vault::NoteRow& row, const std::vector<std::string>& tags) {
  Json item{{"meeting_id", row.id}, {"title", row.title}, {"started_at", started_at_text(row.started_at)}};
  // An empty tag list is left out of the row, not sent as an empty array.
  if (!tags.empty()) item["topic_tags"] = tags;
  return item;
}

// Rows and entities grow together through add, so entities.size() is also the row count that the
// callers compare with the limit. Starting rows as an array makes a search without hits answer
// with an empty list, not null.
struct MeetingList {
  Json rows = Json::array();
  std::vector<ChatEntity> entities;

  void add(const vault::NoteRow& row, const std::vector<std::string>& tags) {
    rows.push_back(meeting_row(row, tags));
    entities.push_back(meeting_entity(row.id, row.title));
  }
  // Callable only on an rvalue because it moves both members out; the list must not be used
  // afterwards.
  ToolOutcome reply() && { return {Json{{"meetings", std::move(rows)}}, std::move(entities)}; }
};

enum class BoundEnd { from, to };

// A whole UTC day ("from" its first second, "to" its last) or an RFC 3339 time with an offset.
std::optional<base::UtcInstant> parse_bound(std::string_view text, BoundEnd end) {
  if (auto date = base::parse_ymd(text)) {
    const std::int64_t day_start = base::days_from_civil(*date) * kSecondsPerDay;
    // Day 1, 1970-01-02, gives 86400 as "from" and 172799 as "to", so the same date at both ends
    // covers the whole day.
    return base::UtcInstant{end == BoundEnd::from ? day_start : day_start + kSecondsPerDay - 1, 0};
  }
  if (auto instant = base::parse_rfc3339(text)) return *instant;
  return std::nullopt;
}

}  // namespace

ToolOutcome person_meetings(ToolContext& context, const Json& arguments) {
  auto slug = text_argument(arguments, "slug");
  if (!slug) return failure(missing_text_argument("slug"));
  auto contact = vault::read_contact(*context.vault, *slug);
  if (!contact) return failure(vault_failure(contact.error()));
  if (!*contact) return failure(fmt::format("no contact with slug \"{}\"; call find_person first", *slug));
  // Name and aliases are stored in lower case and participants are lowered before the lookup. The
  // match is on the whole name, so a short form counts only when it is listed as an alias.
  std::set<std::string, std::less<>> names{base::unicode::to_lower((*contact)->frontmatter.name)};
  for (const std::string& alias : (*contact)->frontmatter.aliases)
    names.insert(base::unicode::to_lower(alias));

  auto notes = context.vault->lock_index()->list_notes();
  if (!notes) return failure(vault_failure(notes.error()));
  MeetingList list;
  for (const vault::NoteRow& row : *notes) {
    // Tested before the note is read, so no more files are opened once 25 meetings are found. The
    // index order makes these the newest matches.
    if (list.entities.size() == kMaxMeetingRows) break;
    auto note = read_row_note(*context.vault, row);
    // Participants are known only from the note, so a meeting whose note cannot be read is skipped
    // without failing the call.
    if (!note) continue;
    const auto& participants = note->frontmatter.participants;
    const bool took_part = std::ranges::any_of(participants, [&](const std::string& participant) {
      return names.contains(base::unicode::to_lower(participant));
    });
    if (took_part) list.add(row, note->frontmatter.tags);
  }
  return std::move(list).reply();
}

ToolOutcome meetings_in_range(ToolContext& context, const Json& arguments) {
  const auto from_text = text_argument(arguments, "from");
  const auto to_text = text_argument(arguments, "to");
  std::optional<base::UtcInstant> from;
  std::optional<base::UtcInstant> to;
  if (from_text) {
    from = parse_bound(*from_text, BoundEnd::from);
    // A bound that is given but unreadable fails the call; ignoring it would silently widen the
    // range.
    if (!from) return failure(fmt::format("bad \"from\": \"{}\" is not YYYY-MM-DD or RFC3339", *from_text));
  }
  if (to_text) {
    to = parse_bound(*to_text, BoundEnd::to);
    if (!to) return failure(fmt::format("bad \"to\": \"{}\" is not YYYY-MM-DD or RFC3339", *to_text));
  }
  // Without this check a call with no bounds would match all meetings. One bound is enough and
  // leaves the other end open.
  if (!from && !to) return failure("provide at least one of \"from\" / \"to\" (YYYY-MM-DD or RFC3339)");

  auto notes = context.vault->lock_index()->list_notes();
  if (!notes) return failure(vault_failure(notes.error()));
  MeetingList list;
  for (const vault::NoteRow& row : *notes) {
    if (list.entities.size() == kMaxMeetingRows) break;
    // Both ends are inclusive. A "from" later than "to" matches nothing and gives an empty list,
    // not an error.
    if ((from && row.started_at < *from) || (to && row.started_at > *to)) continue;
    auto note = read_row_note(*context.vault, row);
    // The row alone proves the meeting is in range, so an unreadable note costs only the tags,
    // unlike in person_meetings.
    list.add(row, note ? note->frontmatter.tags : std::vector<std::string>{});
  }
  return std::move(list).reply();
}

}  // namespace kelvanto::retrieval::tools
