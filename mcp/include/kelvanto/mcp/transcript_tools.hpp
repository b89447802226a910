#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/mcp/meeting_tools.hpp"
#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

inline constexpr std::size_t kMaxTranscriptSegments = 500;

// get_transcript_segments: one meeting's segments, narrowed by speaker and a window in ms.
ToolOutput get_transcript_segments(vault::Vault& vault, const Json& arguments);

struct NoTranscript {};
struct TranscriptReadError {
  std::string message;  // complete: "transcript read error: …"
};
using TranscriptOutcome = std::variant<NoTranscript, TranscriptReadError, vault::TranscriptDocument>;

// The transcript the note's header names, relative to the note's folder. A reference that
// leads outside the vault counts as no transcript. Segments without an id get "seg-0000" style
// ids by position; the file is never rewritten.
TranscriptOutcome read_meeting_transcript(vault::Vault& vault, std::string_view note_rel_path,
                                          const vault::Note& note);

// The same for a meeting just found. A rename in the desktop program moves the note's side folder
// before the note points into it: a transcript the header names that is not there, or cannot be
// read, is looked for again a few times in the meeting as read anew, which then replaces `found`.
TranscriptOutcome read_found_transcript(vault::Vault& vault, FoundMeeting& found);

// Copies of the segments that pass every given filter, in document order. The speaker query is
// already lower-cased.
std::vector<vault::TranscriptSegment> select_segments(const std::vector<vault::TranscriptSegment>& segments,
                                                      const std::optional<std::string>& speaker,
                                                      std::optional<std::uint64_t> start,
                                                      std::optional<std::uint64_t> end);

Json segments_to_json(const std::vector<vault::TranscriptSegment>& segments);

// "seg-" and the position with at least four digits.
std::string default_segment_id(std::size_t position);

// The file `path` names when it lies inside the vault root, links resolved; nothing otherwise.
std::optional<std::filesystem::path> confined_to_vault(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);

}  // namespace kelvanto::mcp
