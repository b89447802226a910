#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/rfc3339.hpp"

// The Markdown body of a meeting note: its fixed level-two sections, the user's "My notes"
// section that every rebuild carries over, and the body of a new note.
namespace kelvanto::vault {

inline constexpr std::string_view kSummaryHeading = "## Summary";
inline constexpr std::string_view kMyNotesHeading = "## My notes";
inline constexpr std::string_view kActionItemsHeading = "## Action items";
inline constexpr std::string_view kDecisionsHeading = "## Decisions";
inline constexpr std::string_view kTranscriptHeading = "## Transcript";

// The part above the transcript of a new note (starts with a line break, so an empty line follows
// the header's closing fence).
inline constexpr std::string_view kNewNoteTemplate =
    "\n## Summary\n\n_Add a short summary here._\n\n## My notes\n\n## Action items\n\n"
    "- [ ] _Add action items as you review the transcript._\n";

// Stands in the transcript section until a transcript is saved.
inline constexpr std::string_view kTranscriptPendingPlaceholder = "_Transcript is being generated\u2026_";

// "Recording · Mar 5, 2025 at 2:07 PM": the start time in the local time zone, English names.
std::string default_note_title(base::UtcInstant started_at);

// Blank, "untitled" in any case, or starting with "Recording", "Meeting " or an ASCII digit.
bool is_placeholder_title(std::string_view title);

// A Markdown heading line: one to six "#" at the line's start, then a blank or the line's end.
bool is_heading_line(std::string_view line);

// Where the line that is exactly `heading` (trailing blanks aside) starts. Only the program's own
// heading lines count: a longer line that begins with the heading's text, or the text in the middle
// of a line, is no section boundary.
std::optional<std::size_t> find_heading(std::string_view body, std::string_view heading);

// The start of the first heading line after the line at `position`: where a generated section
// that starts there ends.
std::optional<std::size_t> next_heading_line(std::string_view body, std::size_t position);

// The first "## Action items", "## Decisions" or "## Transcript" heading at or after `position`:
// where the user's "My notes" section ends.
std::optional<std::size_t> next_section_start(std::string_view body, std::size_t position);

// A value's text as it goes into a generated section: a line that starts with "#" gets a leading
// space, so it reads the same in Markdown but never as a section boundary of the note.
std::string section_text(std::string_view text);

// A value's text on a list line: the lines after the first are indented under the item, so none
// of them starts a section.
std::string list_item_text(std::string_view text);

// "## My notes", an empty line, then `text`, ending with an empty line.
std::string my_notes_section(std::string_view text);

// The body with its "My notes" section replaced by `section`, or with `section` inserted before
// "## Action items", else before "## Transcript", else at the end.
std::string splice_my_notes_section(std::string_view body, std::string_view section);

std::string replace_my_notes_section(std::string_view body, std::string_view text);

// A complete body: the upper part, then the transcript section holding `transcript` (or the
// pending placeholder). The upper part is the existing body above "## Transcript" with its
// generated sections (summary, action items, decisions) replaced by those of `upper_part` when
// given; everything else in it, the user's "My notes" and any text or section of the user's own,
// is kept in place. Without an existing body it is `upper_part`, else the new-note template.
std::string render_note_body(std::optional<std::string_view> existing_body,
                             std::optional<std::string_view> transcript,
                             std::optional<std::string_view> upper_part);

}  // namespace kelvanto::vault
