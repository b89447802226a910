// read_transcript_excerpt: a short window of segments around one cited segment, within a per-call
// cap and the turn's excerpt budget.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/relations_transcript.hpp"
#include "kelvanto/vault/vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {
namespace {

// Most characters of segment text that one call may hand out, however much of the turn's budget is
// left.
constexpr std::uint64_t kPerCallChars = 1200;
constexpr std::size_t kDefaultWindow = 3;
constexpr std::size_t kMaxWindow = 6;

// A non-negative whole number, at most 6; anything else 3.
std::size_t window_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return kDefaultWindow;
  if (value->is_number_integer()) {
    // Unsigned values are accepted without the signed read, which could turn a very large one
    // negative. So 20 gives 6, 4 gives 4 and -1 gives 3.
    if (value->is_number_unsigned() || value->get<std::int64_t>() >= 0) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), kMaxWindow));
    }
    return kDefaultWindow;
  }
  const double x = value->get<double>();
  // 4.0 counts as 4, while 2.5 falls back to 3.
  if (!std::isfinite(x) || x < 0 || std::floor(x) != x) return kDefaultWindow;
  // Compared before the cast, because converting a double too large for the integer type is
  // undefined.
  return x >= kMaxWindow ? kMaxWindow : static_cast<std::size_t>(x);
}

}  // namespace

// Resolves the meeting, then its transcript, then the anchor segment, each with its own error
// text, and only then spends budget. The window is cut to the transcript's ends and filled from
// its first segment on until the cap is reached.
ToolOutcome read_transcript_excerpt(ToolContext& context, const Json& arguments) {
  auto id_argument = text_argument(arguments, "meeting_id");
  if (!id_argument) return failure(missing_text_argument("meeting_id"));
  auto anchor = text_argument(arguments, "segment_id");
  if (!anchor) {
    return failure(
        "missing string argument \"segment_id\"; pass the segment_id from a search_notes hit that pinpointed "
        "the "
        "passage \u2014 this tool reads a window around a cited segment, not a whole transcript");
  }
  const std::string id = plain_meeting_id(*id_argument);
  auto row = context.vault->lock_index()->get_note(id);
  if (!row) return failure(vault_failure(row.error()));
  if (!*row) return failure(fmt::format("no meeting with id \"{}\"", id));
  auto segments = vault::read_transcript_segments(*context.vault, id);
  if (!segments) return failure(vault_failure(segments.error()));
  if (!*segments) return failure(fmt::format("meeting \"{}\" has no transcript to excerpt", id));
  const auto& all = **segments;
  const auto found = std::ranges::find(all, *anchor, &vault::RawTranscriptSegment::id);
  if (found == all.end()) {
    return failure(
        fmt::format("no segment \"{}\" in meeting \"{}\"; use a segment_id returned by a search_notes hit "
                    "for this meeting",
                    *anchor, id));
  }
  // Tested after the lookups, so a wrong id is still reported as such when the budget is gone;
  // failed calls cost nothing.
  if (context.excerpt_budget == 0) {
    return failure(
        "per-turn transcript-excerpt budget is exhausted: you have already read the maximum amount of "
        "transcript "
        "text for this question. Answer from what you have gathered rather than reading more.");
  }
  // With 500 characters left in the turn the cap is 500; with 5000 left it is 1200.
  const std::uint64_t cap = std::min(context.excerpt_budget, kPerCallChars);
  const std::size_t at = static_cast<std::size_t>(found - all.begin());
  const std::size_t window = window_of(argument(arguments, "window"));
  // Guards an unsigned subtraction: anchor 2 with window 3 starts at 0 instead of wrapping round.
  const std::size_t first = at > window ? at - window : 0;
  // The anchor was found, so the list is not empty and the size minus one cannot wrap.
  const std::size_t last = std::min(all.size() - 1, at + window);

  std::uint64_t used = 0;
  bool truncated = false;
  Json excerpt = Json::array();
  for (std::size_t i = first; i <= last; ++i) {
    const auto& segment = all[i];
    // A segment without text stays in the excerpt with an empty string and costs nothing.
    std::string_view text = segment.text ? base::unicode::trim(*segment.text) : std::string_view();
    const std::uint64_t length = base::unicode::scalar_count(text);
    // With a cap of 1200 and 1100 used, a segment of 300 is cut to its first 100 characters and
    // becomes the last item.
    if (used + length > cap) {
      truncated = true;
      // Nothing is left to show, so stop before adding an item with its text cut to nothing.
      if (used == cap) break;
      text = base::unicode::truncate_scalars(text, cap - used);
      used = cap;
    } else {
      used += length;
    }
    Json item{{"segment_id", segment.id}, {"start_ms", segment.start_ms}, {"text", std::string(text)}};
    // The speaker's name wins over the plain `speaker` value; with neither, the key is left out.
    if (segment.speaker_name) {
      item["speaker"] = *segment.speaker_name;
    } else if (segment.speaker) {
      item["speaker"] = *segment.speaker;
    }
    if (segment.id == *anchor) item["anchor"] = true;
    excerpt.push_back(std::move(item));
    if (truncated) break;
  }
  // Charges only the characters handed out. `used` never passes the cap, and the cap never passes
  // the budget, so this cannot go below zero.
  context.excerpt_budget -= used;
  Json reply{{"meeting_id", "kelvanto:meeting/" + (*row)->id},
             {"anchor", *anchor},
             {"segments", std::move(excerpt)},
             {"truncated", truncated}};
  return {std::move(reply), {meeting_entity((*row)->id, (*row)->title)}};
}

}  // namespace kelvanto::retrieval::tools
