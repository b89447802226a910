/*
 * Answers three tool calls: a search over meetings, one meeting in full, and the decisions of many
 * meetings. Search and decisions share the same date and people filters, applied to index rows;
 * the note itself is read only where its content is needed. An optional argument that is absent or
 * of the wrong type counts as not given, while a date string that cannot be read is an error.
 * Meeting ids may come in with or without their prefix and go out with it.
 */
#include "kelvanto/mcp/meeting_tools.hpp"

#include <filesystem>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/note_headers.hpp"
#include "kelvanto/mcp/transcript_tools.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::mcp {
namespace {

namespace fs = std::filesystem;
using base::yaml::Node;

constexpr std::size_t kDefaultLimit = 25;
constexpr std::size_t kMaxLimit = 100;
// The date and people filters run after the search, so with a query they choose among at most this
// many hits, and the reply can hold fewer rows than the limit.
constexpr std::size_t kSearchCandidates = 100;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Returns a pointer into arguments, good only while they live unchanged. Arguments that are not an
// object read as having no members.
const Json* member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

// True only for a JSON true; 1 or "true" count as false.
bool flag(const Json& arguments, const char* key) {
  const Json* value = member(arguments, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// 0 becomes 1 and 500 becomes 100, while a negative number, a fraction or a string such as "10"
// falls back to 25.
std::size_t read_limit(const Json& arguments) {
  const Json* value = member(arguments, "limit");
  if (value == nullptr || !value->is_number_unsigned()) return kDefaultLimit;
  auto limit = value->get<std::uint64_t>();
  if (limit == 0) return 1;
  return limit > kMaxLimit ? kMaxLimit : static_cast<std::size_t>(limit);
}

// Has three outcomes: no bound when the key is absent or not a string, an instant, or an error
// text for a string that is neither form of date.
std::expected<std::optional<base::UtcInstant>, std::string> read_bound(const Json& arguments, const char* key,
                                                                       bool end_of_day) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = base::unicode::trim(value->get_ref<const std::string&>());
  if (auto date = base::parse_ymd(text)) {
    std::int64_t seconds = base::days_from_civil(*date) * kSecondsPerDay;
    // A bare date as the upper bound takes in the whole day. For day number 10 the lower bound is
    // 864,000 and the upper one 864,000 + 86,399 = 950,399.
    if (end_of_day) seconds += kSecondsPerDay - 1;
    return base::UtcInstant{seconds, 0};
  }
  // A full timestamp is taken as it stands, for the upper bound too.
  if (auto instant = base::parse_rfc3339(text)) return *instant;
  return std::unexpected("\"" + std::string(text) + "\" is not YYYY-MM-DD or RFC3339");
}

std::vector<std::string> lowered(std::vector<std::string> texts) {
  for (auto& text : texts) text = base::unicode::to_lower(text);
  return texts;
}

Json meeting_row(const vault::NoteRow& row) {
  Json out{{"meeting_id", reply_meeting_id(row.id)},
           {"path", row.rel_path},
           {"started_at", mcp::format_rfc3339(row.started_at)},
           {"title", row.title}};
  // Search rows leave out empty participants and tags, whereas get_meeting sends both keys even
  // when they are empty.
  if (!row.participants.empty()) out["participants"] = row.participants;
  if (!row.tags.empty()) out["tags"] = row.tags;
  return out;
}

// The index is held only while the rows are listed, so callers go on to read notes without it.
std::expected<std::vector<vault::NoteRow>, vault::VaultError> all_notes(vault::Vault& vault) {
  auto index = vault.lock_index();
  return index->list_notes();
}

// A header value with a tag on itself read as the value it tags; nothing for an absent key.
std::optional<Node> header_value(const vault::Note& note, std::string_view key) {
  const Node* value = vault::find_extra_key(note.frontmatter.extra, key);
  if (value == nullptr) return std::nullopt;
  return untagged(*value);
}

// A text whose first character after trimming is an underscore counts as no summary. Otherwise the
// text is returned untrimmed: " Done " keeps its spaces, "  _x_" gives an empty string.
std::string summary_of(const vault::Note& note) {
  auto value = header_value(note, "summary");
  if (!value) return "";
  auto text = value->as_string();
  if (!text) return "";
  std::string_view trimmed = base::unicode::trim(*text);
  if (trimmed.empty() || trimmed.starts_with('_')) return "";
  return std::string(*text);
}

Json action_items_of(const vault::Note& note) {
  Json out = Json::array();
  auto value = header_value(note, "action_items");
  // An absent key or a value that is not a sequence gives an empty array, so the reply has the key
  // either way.
  if (!value || !value->is_sequence()) return out;
  for (const auto& item : read_action_items(*value)) out.push_back(action_item_json(item));
  return out;
}

Json chapters_of(const vault::Note& note) {
  Json out = Json::array();
  auto value = header_value(note, "chapters");
  if (!value || !value->is_sequence()) return out;
  auto chapters = read_chapters(*value);
  // Chapters are taken as a whole: if the list cannot be read, none are shown.
  if (!chapters) return out;
  for (const auto& chapter : *chapters) out.push_back(chapter_json(chapter));
  return out;
}

// The audio path unless it leads outside the vault (or holds a NUL), judged on the text alone.
std::optional<std::string> confined_audio_path(const fs::path& root, std::string_view rel_path,
                                               std::string_view audio) {
  if (audio.find('\0') != std::string_view::npos) return std::nullopt;
  std::string joined = audio_vault_path(rel_path, audio);
  const fs::path normal = fs::path(joined).lexically_normal();
  if (normal.is_absolute()) {
    // With root /v, /v/a/../b.mp3 becomes b.mp3 and passes, while /x/b.mp3 becomes ../x/b.mp3 and
    // is refused. An empty result means that no relative path could be formed.
    const fs::path inside = normal.lexically_relative(root.lexically_normal());
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  } else if (!normal.empty() && *normal.begin() == "..") {
    return std::nullopt;
  }
  // The joined path is returned as it was built, not the normalized form used for the check.
  return joined;
}

}  // namespace

// Takes an id with or without the prefix. The trim comes first, as leading spaces would hide the
// prefix, which is removed once at most.
std::string bare_meeting_id(std::string_view text) {
  text = base::unicode::trim(text);
  if (text.starts_with(kMeetingIdPrefix)) text.remove_prefix(kMeetingIdPrefix.size());
  return std::string(text);
}

std::string reply_meeting_id(std::string_view id) {
  return std::string(kMeetingIdPrefix) + std::string(id);
}

// Both ends are inclusive, and an absent bound leaves its side open.
bool DateBounds::admits(base::UtcInstant instant) const {
  return (!from || instant >= *from) && (!to || instant <= *to);
}

// Does not compare the two bounds: with from later than to, admits() is true for no instant and
// the lists come out empty.
std::expected<DateBounds, std::string> parse_date_bounds(const Json& arguments) {
  auto from = read_bound(arguments, "from", false);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = read_bound(arguments, "to", true);
  if (!to) return std::unexpected(std::move(to.error()));
  return DateBounds{*from, *to};
}

// Entries that are not strings are skipped. The case is kept, so callers must lower the list
// before they pass it to people_filter_admits.
std::vector<std::string> read_people_filter(const Json& arguments) {
  std::vector<std::string> filter;
  const Json* people = member(arguments, "people");
  if (people == nullptr || !people->is_array()) return filter;
  for (const auto& entry : *people) {
    if (entry.is_string()) filter.push_back(entry.get<std::string>());
  }
  return filter;
}

// One match is enough: a filter of "ann" and "bob" admits a meeting with "Joanna". Only
// participants are lowered here, so a filter entry with a capital would not match. An empty filter
// admits every meeting, even one without participants.
bool people_filter_admits(const std::vector<std::string>& lowered_filter,
                          const std::vector<std::string>& participants) {
  if (lowered_filter.empty()) return true;
  for (const auto& participant : participants) {
    const std::string name = base::unicode::to_lower(participant);
    for (const auto& entry : lowered_filter) {
      // Matches anywhere in the name, so an empty entry matches any participant.
      if (name.find(entry) != std::string::npos) return true;
    }
  }
  return false;
}

std::string format_rfc3339(base::UtcInstant instant) {
  return base::format_rfc3339(instant, base::UtcSuffix::plus_zero);
}

ToolOutput search_meetings(vault::Vault& vault, const Json& arguments) {
  std::optional<std::string> query;
  if (const Json* value = member(arguments, "query"); value != nullptr && value->is_string()) {
    std::string_view trimmed = base::unicode::trim(value->get_ref<const std::string&>());
    // A blank query counts as none and lists the notes instead of searching.
    if (!trimmed.empty()) query = std::string(trimmed);
  }
  const std::size_t limit = read_limit(arguments);
  auto bounds = parse_date_bounds(arguments);
  if (!bounds) return tool_error(bounds.error());
  const auto people = lowered(read_people_filter(arguments));

  auto candidates = query ? vault::VaultIndex::search(vault, *query, kSearchCandidates) : all_notes(vault);
  if (!candidates) return tool_error("vault error: " + candidates.error().message());

  Json rows = Json::array();
  for (const auto& row : *candidates) {
    // Checked before the next row is looked at, so only rows that passed the filters count towards
    // the limit. They keep the order of the search or the index listing.
    if (rows.size() == limit) break;
    if (!bounds->admits(row.started_at) || !people_filter_admits(people, row.participants)) continue;
    rows.push_back(meeting_row(row));
  }
  return ToolOutput{Json{{"meetings", std::move(rows)}, {"ok", true}}, false};
}

// The error side is a finished tool reply, which get_meeting returns as it is. An unknown id gets
// its own message; other vault errors carry the vault's text.
std::expected<FoundMeeting, ToolOutput> find_meeting(vault::Vault& vault, const std::string& id) {
  const std::string no_meeting = "no meeting with id \"" + id + "\"";
  // An id with a NUL is answered like an unknown id and never reaches the vault.
  if (id.find('\0') != std::string::npos) return std::unexpected(tool_error(no_meeting));
  // A note the desktop program is renaming meanwhile is read at its new name.
  auto found = vault::read_note_and_row(vault, id);
  if (found) return FoundMeeting{std::move(found->row), std::move(found->note)};
  if (found.error().kind() == vault::VaultError::Kind::NoteNotFound)
    return std::unexpected(tool_error(no_meeting));
  return std::unexpected(tool_error("vault error: " + found.error().message()));
}

ToolOutput get_meeting(vault::Vault& vault, const Json& arguments) {
  const Json* given = member(arguments, "id");
  if (given == nullptr || !given->is_string()) return tool_error("missing string argument \"id\"");
  const std::string id = bare_meeting_id(given->get_ref<const std::string&>());
  const bool include_transcript = flag(arguments, "include_transcript");
  const bool include_audio_path = flag(arguments, "include_audio_path");

  auto found = find_meeting(vault, id);
  if (!found) return found.error();
  const vault::NoteRow* row = &found->row;
  const vault::Note* note = &found->note;
  const vault::Frontmatter& header = note->frontmatter;
  // From the note just read: a second read could meet a rename.
  const std::optional<std::string> my_notes = vault::manual_notes_of(note->body);

  Json reply{{"action_items", action_items_of(*note)},
             {"chapters", chapters_of(*note)},
             {"decisions", read_decisions(*note)},
             {"has_transcript", row->transcript_rel.has_value()},
             {"meeting_id", reply_meeting_id(row->id)},
             {"ok", true},
             {"participants", header.participants},
             {"path", row->rel_path},
             {"started_at", mcp::format_rfc3339(row->started_at)},
             {"summary", summary_of(*note)},
             {"tags", header.tags},
             {"title", row->title}};
  // From here on, keys are added only when there is something to put in them.
  if (header.ended_at) reply["ended_at"] = mcp::format_rfc3339(*header.ended_at);
  if (my_notes) reply["my_notes"] = *my_notes;
  if (auto status = header_value(*note, "processing_status")) {
    if (auto text = status->as_string()) reply["processing_status"] = std::string(*text);
  }
  if (include_audio_path && header.audio) {
    // A path that leads outside the vault is left out without an error; the rest of the reply
    // still goes out.
    if (auto audio = confined_audio_path(vault.root(), row->rel_path, *header.audio))
      reply["audio_path"] = *audio;
  }
  if (include_transcript) {
    TranscriptOutcome transcript = read_found_transcript(vault, *found);
    // A transcript that cannot be read does not fail the call: the meeting is returned with
    // transcript_error in place of the segments.
    if (auto* failure = std::get_if<TranscriptReadError>(&transcript)) {
      reply["transcript_error"] = failure->message;
    } else if (auto* document = std::get_if<vault::TranscriptDocument>(&transcript)) {
      reply["transcript_segments"] =
          segments_to_json(select_segments(document->segments, std::nullopt, std::nullopt, std::nullopt));
    }
  }
  return ToolOutput{std::move(reply), false};
}

ToolOutput list_decisions(vault::Vault& vault, const Json& arguments) {
  auto bounds = parse_date_bounds(arguments);
  if (!bounds) return tool_error(bounds.error());
  const auto people = lowered(read_people_filter(arguments));
  auto notes = all_notes(vault);
  if (!notes) return tool_error("vault error: " + notes.error().message());

  Json rows = Json::array();
  for (const auto& row : *notes) {
    // Filtering on the index row first means that notes ruled out by date or people are not
    // opened.
    if (!bounds->admits(row.started_at) || !people_filter_admits(people, row.participants)) continue;
    auto note = vault::read_note(vault, row.id);
    // A note that cannot be read, for instance one removed since the listing, is skipped so that
    // the others are still reported.
    if (!note) continue;
    // Gives one row per decision, so a meeting with three decisions appears three times and one
    // without any not at all. No limit applies here.
    for (const auto& decision : read_decisions(*note)) {
      rows.push_back(Json{{"meeting_id", reply_meeting_id(row.id)},
                          {"started_at", mcp::format_rfc3339(row.started_at)},
                          {"text", decision},
                          {"title", row.title}});
    }
  }
  return ToolOutput{Json{{"decisions", std::move(rows)}, {"ok", true}}, false};
}

}  // namespace kelvanto::mcp
