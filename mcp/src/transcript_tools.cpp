/*
 * Finds a meeting's transcript file, reads it and returns the segments that match a speaker and a
 * time window. The note's header names the file; the path must resolve inside the vault before it
 * is opened. Reading is retried with a fresh look at the note, since a rename can move note and
 * transcript while a call runs. Outcomes travel as a variant of document, no transcript or read
 * error, which the tool turns into its reply.
 */
#include "kelvanto/mcp/transcript_tools.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/meeting_tools.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::mcp {
namespace {

namespace fs = std::filesystem;

// A negative, fractional or non-numeric bound counts as absent, leaving that side of the window
// open.
std::optional<std::uint64_t> window_bound(const Json& arguments, const char* key) {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The query must already be lower case, as just the text is lowered here. Absent text does not
// match, not even an empty query.
bool contains_lowered(const std::optional<std::string>& text, const std::string& query) {
  return text && base::unicode::to_lower(*text).find(query) != std::string::npos;
}

// Compares whole path components, so /vault-old is not within /vault as a string prefix would have
// it. Both paths must be resolved beforehand, because ".." is not interpreted here.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

}  // namespace

// Pads to four digits without cutting longer numbers: 7 gives "seg-0007" and 12345 gives
// "seg-12345".
std::string default_segment_id(std::size_t position) {
  std::string digits = std::to_string(position);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "seg-" + digits;
}

// Both sides are resolved, so symbolic links and ".." are followed before the comparison, and a
// root that is itself reached through a link still matches. On success the path comes back as
// given, not in resolved form.
std::optional<fs::path> confined_to_vault(const fs::path& root, const fs::path& path) {
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error || !is_within(resolved, canonical_root)) return std::nullopt;
  return path;
}

TranscriptOutcome read_meeting_transcript(vault::Vault& vault, std::string_view note_rel_path,
                                          const vault::Note& note) {
  if (!note.frontmatter.transcript) return NoTranscript{};
  std::string_view reference = note.frontmatter.transcript->path();
  // A NUL would cut the path short at the first file-system call.
  if (reference.find('\0') != std::string_view::npos || note_rel_path.find('\0') != std::string_view::npos)
    return NoTranscript{};
  const fs::path note_path = vault.root() / std::string(note_rel_path);
  fs::path folder = note_path.parent_path();
  if (folder.empty()) folder = vault.root();
  if (reference.size() >= 2 && reference.starts_with("./")) reference.remove_prefix(2);
  // An absolute reference replaces the folder in this join, so the confinement check below has to
  // cover it too.
  fs::path file = folder / std::string(reference);

  std::error_code error;
  // For meetings/new.md with the reference old/t.json, the second candidate is
  // meetings/new/t.json.
  if (!fs::exists(fs::status(file, error))) {
    // A rename moves the side folder to the note's new name before the header points into it.
    file = folder / note_path.stem() / fs::path(std::string(reference)).filename();
    if (!fs::exists(fs::status(file, error))) return NoTranscript{};
  }
  // Runs on whichever candidate was found, before its content is read.
  if (!confined_to_vault(vault.root(), file)) return NoTranscript{};

  auto document = vault::TranscriptDocument::from_json(file);
  if (!document) return TranscriptReadError{"transcript read error: " + document.error().message()};
  // Ids come from the position in the full transcript, so a segment keeps its id whatever filter
  // is applied later.
  for (std::size_t i = 0; i < document->segments.size(); ++i) {
    if (!document->segments[i].id) document->segments[i].id = default_segment_id(i);
  }
  return std::move(*document);
}

// Makes up to five attempts with pauses of 5, 10, 15 and 20 ms, 50 ms in all. A note whose header
// names no transcript returns at once. The caller's meeting is replaced by the newest one found,
// so its path and header stay a matching pair.
TranscriptOutcome read_found_transcript(vault::Vault& vault, FoundMeeting& found) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    TranscriptOutcome transcript = read_meeting_transcript(vault, found.row.rel_path, found.note);
    if (std::holds_alternative<vault::TranscriptDocument>(transcript) || !found.note.frontmatter.transcript ||
        attempt == kAttempts)
      return transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
    auto again = find_meeting(vault, found.row.id);
    if (!again) return transcript;
    found = std::move(*again);
  }
}

// Keeps segments that overlap the window, ends included: one from 1000 to 2000 ms passes with
// start 2000 or end 1000, but not with start 2001 or end 999. The speaker may match either the
// label or the name.
std::vector<vault::TranscriptSegment> select_segments(const std::vector<vault::TranscriptSegment>& segments,
                                                      const std::optional<std::string>& speaker,
                                                      std::optional<std::uint64_t> start,
                                                      std::optional<std::uint64_t> end) {
  std::vector<vault::TranscriptSegment> kept;
  for (const auto& segment : segments) {
    if (speaker && !contains_lowered(segment.speaker, *speaker) &&
        !contains_lowered(segment.speaker_name, *speaker))
      continue;
    if (start && segment.end_ms < *start) continue;
    if (end && segment.start_ms > *end) continue;
    kept.push_back(segment);
  }
  return kept;
}

Json segments_to_json(const std::vector<vault::TranscriptSegment>& segments) {
  Json out = Json::array();
  for (const auto& segment : segments) {
    Json object{{"end_ms", segment.end_ms},
                {"segment_id", segment.id.value_or("")},
                {"start_ms", segment.start_ms},
                {"text", segment.text}};
    if (segment.confidence) {
      const double widened = static_cast<double>(*segment.confidence);
      // JSON has no NaN or infinity, so such a confidence is written as null; an absent one leaves
      // the key out.
      object["confidence"] = std::isfinite(widened) ? Json(widened) : Json(nullptr);
    }
    if (segment.speaker) object["speaker"] = *segment.speaker;
    if (segment.speaker_name) object["speaker_name"] = *segment.speaker_name;
    out.push_back(std::move(object));
  }
  return out;
}

ToolOutput get_transcript_segments(vault::Vault& vault, const Json& arguments) {
  if (!arguments.is_object() || !arguments.contains("meeting_id") || !arguments["meeting_id"].is_string())
    return tool_error("missing string argument \"meeting_id\"");
  const std::string id = bare_meeting_id(arguments["meeting_id"].get_ref<const std::string&>());
  std::optional<std::string> speaker;
  if (auto found = arguments.find("speaker"); found != arguments.end() && found->is_string())
    speaker = base::unicode::to_lower(found->get_ref<const std::string&>());
  const auto start = window_bound(arguments, "start");
  const auto end = window_bound(arguments, "end");

  auto found = find_meeting(vault, id);
  if (!found) return found.error();
  TranscriptOutcome transcript = read_found_transcript(vault, *found);
  // Taken after the read, because a retry may have replaced the meeting.
  const vault::NoteRow* row = &found->row;
  if (std::holds_alternative<NoTranscript>(transcript))
    return tool_error("meeting \"" + id + "\" has no transcript");
  if (auto* failure = std::get_if<TranscriptReadError>(&transcript)) return tool_error(failure->message);

  auto selected =
      select_segments(std::get<vault::TranscriptDocument>(transcript).segments, speaker, start, end);
  // Measured after filtering, so it tells the client that further matching segments exist.
  const bool truncated = selected.size() > kMaxTranscriptSegments;
  if (truncated) selected.resize(kMaxTranscriptSegments);
  return ToolOutput{Json{{"meeting_id", reply_meeting_id(row->id)},
                         {"ok", true},
                         {"segments", segments_to_json(selected)},
                         {"truncated", truncated}},
                    false};
}

}  // namespace kelvanto::mcp
