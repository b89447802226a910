#pragma once

#include <span>
#include <string>

#include "kelvanto/transcriber/provider.hpp"

namespace kelvanto::transcriber {

// The transcript as Markdown: a heading line with title, start and duration, then one quoted line
// per segment with its start time (and speaker label when it has one).
std::string render_transcript_markdown(const TranscriptHeader& header,
                                       std::span<const vault::TranscriptSegment> segments);

}  // namespace kelvanto::transcriber
