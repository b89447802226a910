/*
 * Renders a transcript as Markdown: an italic header line with title, UTC start and duration, then
 * one quoted line per segment in the order given.
 */
#include "kelvanto/transcriber/markdown.hpp"

#include <fmt/format.h>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::transcriber {
namespace {

// Whole seconds, rounded down, with the hour shown once there is one: 65'999 ms gives "1:05" and
// 3'725'000 ms gives "1:02:05".
std::string duration_text(std::uint64_t ms) {
  const auto h = ms / 3'600'000;
  const auto m = (ms / 1000 % 3600) / 60;
  const auto s = ms / 1000 % 60;
  if (ms >= 3'600'000) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

// Same arithmetic as duration_text, but padded to a fixed hour field so that the stamps line up:
// 65'999 ms gives "00:01:05".
std::string stamp_text(std::uint64_t ms) {
  const auto h = ms / 3'600'000;
  const auto m = (ms / 1000 % 3600) / 60;
  const auto s = ms / 1000 % 60;
  if (ms >= 3'600'000) return fmt::format("{:02}:{:02}:{:02}", h, m, s);
  return fmt::format("00:{:02}:{:02}", m, s);
}

}  // namespace

std::string render_transcript_markdown(const TranscriptHeader& header,
                                       std::span<const vault::TranscriptSegment> segments) {
  const auto start = base::to_civil(header.started_at);
  std::string out = fmt::format(
      "_Meeting \u00b7 {} \u00b7 started {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z \u00b7 duration {}_\n\n",
      header.title, start.date.year, start.date.month, start.date.day, start.hour, start.minute, start.second,
      duration_text(header.duration_ms));
  // An empty transcript still gets its header, plus a line saying that nothing follows.
  if (segments.empty()) {
    out += "_(no segments)_\n";
    return out;
  }
  for (const auto& segment : segments) {
    const auto text = base::unicode::trim(segment.text);
    if (segment.speaker) {
      fmt::format_to(std::back_inserter(out), "> [{}] {}: {}\n", stamp_text(segment.start_ms),
                     base::unicode::trim(*segment.speaker), text);
    } else {
      fmt::format_to(std::back_inserter(out), "> [{}] {}\n", stamp_text(segment.start_ms), text);
    }
  }
  return out;
}

}  // namespace kelvanto::transcriber
