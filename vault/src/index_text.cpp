/*
 * Derives searchable and displayable text from a note: its transcript section, a one-line summary,
 * a speaker count and the body to index. The functions share no state and change nothing they are
 * given. For the summary and the speaker count, a usable header value wins, and the note's own
 * text is parsed only when there is none. An empty result means that nothing usable was found, not
 * that something failed.
 */
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note_body.hpp"

namespace kelvanto::vault {
namespace {

namespace unicode = base::unicode;

// Counted in Unicode scalars, not bytes, with the closing ellipsis included.
constexpr std::size_t kMaxSummaryScalars = 240;
// A longer "label" is taken to be speech that happens to contain a colon.
constexpr std::size_t kMaxSpeakerLabelScalars = 48;

// Lines split at "\n", one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last piece keeps its "\r", as no "\n" follows it: "a\r\nb\r" gives "a" and "b\r". Empty
    // text gives one empty line, and so does the end of a text that closes with "\n".
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A space is only noted when seen and is written once more text follows, so white space at either
// end disappears: " a \n b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = *unicode::next_scalar(text, pos);
    if (unicode::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(begin, pos - begin));
  }
  return out;
}

// Text that opens with an underscore, such as "_pending_", counts as no content.
bool is_placeholder(std::string_view candidate) {
  const std::string_view trimmed = unicode::trim(candidate);
  return trimmed.empty() || trimmed.starts_with('_');
}

// Joins the lines of the first paragraph under the summary heading with spaces. Blank lines before
// it are skipped, and the first one after it ends it.
std::string summary_paragraph(std::string_view body) {
  const std::vector<std::string_view> lines = split_lines(body);
  std::size_t i = 0;
  while (i < lines.size() && unicode::trim(lines[i]) != kSummaryHeading) ++i;
  std::string collected;
  // Steps past the heading. When there is none, `i` is already at the end, so the loop does not
  // run and the result is empty.
  for (++i; i < lines.size(); ++i) {
    // Only a second-level heading stops the search; "### " does not match and is read as text.
    if (unicode::trim_start(lines[i]).starts_with("## ")) break;
    const std::string_view trimmed = unicode::trim(lines[i]);
    if (trimmed.empty()) {
      if (!collected.empty()) break;
      continue;
    }
    if (!collected.empty()) collected += ' ';
    collected.append(trimmed);
  }
  return collected;
}

std::string_view first_sentence(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A mark counts only before a space or at the end, so "v1.2 is out. More" gives "v1.2 is
    // out.". Line breaks must already have been turned into spaces.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ')) {
      return unicode::trim(text.substr(0, i + 1));
    }
  }
  return unicode::trim(text);
}

// The label of a "> [time] Label: text" line, or nothing when the line carries none.
struct TranscriptLine {
  bool timestamped = false;
  std::optional<std::string_view> label;
};

// In "> [00:12] Ann: hello" the label runs from index 10 to the colon at 13, giving "Ann". The
// text in the brackets is not checked to be a time.
TranscriptLine read_transcript_line(std::string_view raw) {
  const std::string_view line = unicode::trim_start(raw);
  constexpr std::string_view kPrefix = "> [";
  if (!line.starts_with(kPrefix)) return {};
  const std::size_t close = line.find("] ", kPrefix.size());
  if (close == std::string_view::npos) return {};
  const std::size_t label_start = close + 2;
  const std::size_t colon = line.find(": ", label_start);
  if (colon == std::string_view::npos) return {true, std::nullopt};
  const std::string_view label = unicode::trim(line.substr(label_start, colon - label_start));
  // Sentence marks before the colon point to speech, so "Wait. Listen: now" has no label, though
  // the line still counts as timestamped.
  if (label.empty() || unicode::scalar_count(label) > kMaxSpeakerLabelScalars ||
      label.find_first_of(".!?") != std::string_view::npos) {
    return {true, std::nullopt};
  }
  return {true, label};
}

}  // namespace

std::optional<std::string> split_transcript_section(std::string_view body) {
  const std::optional<std::size_t> heading = find_heading(body, kTranscriptHeading);
  if (!heading) return std::nullopt;
  std::string_view rest = body.substr(*heading + kTranscriptHeading.size());
  // Skips line breaks only, so the first line keeps its indent. A heading with nothing after it
  // counts as no transcript.
  const std::size_t text_start = rest.find_first_not_of("\r\n");
  if (text_start == std::string_view::npos) return std::nullopt;
  rest = unicode::trim_end(rest.substr(text_start));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> summary_line_of(const Frontmatter& header, std::string_view body) {
  std::string candidate;
  const base::yaml::Node* summary = find_extra_key(header.extra, "summary");
  std::optional<std::string_view> header_text = summary ? summary->as_string() : std::nullopt;
  if (header_text && !is_placeholder(*header_text)) {
    candidate = std::string(*header_text);
  } else {
    candidate = summary_paragraph(body);
  }
  // Checks again, since the paragraph from the body may be a placeholder as well.
  if (is_placeholder(candidate)) return std::nullopt;

  const std::string collapsed = collapse_white_space(candidate);
  const std::string_view sentence = first_sentence(collapsed);
  if (sentence.empty()) return std::nullopt;
  if (unicode::scalar_count(sentence) <= kMaxSummaryScalars) return std::string(sentence);
  // Cuts to 239 scalars, which leaves room for the ellipsis within 240.
  std::string cut(unicode::trim_end(unicode::truncate_scalars(sentence, kMaxSummaryScalars - 1)));
  cut += "\u2026";
  return cut;
}

std::optional<std::uint32_t> speaker_count_of(const Frontmatter& header, std::string_view transcript_text) {
  if (const base::yaml::Node* stored = find_extra_key(header.extra, "speaker_count")) {
    const base::yaml::Node::Value value = stored->value();
    // Zero, a value above 32 bits or another type is ignored, and the speakers are counted from
    // the transcript instead.
    if (const auto* count = std::get_if<std::uint64_t>(&value);
        count && *count != 0 && *count <= UINT32_MAX) {
      return static_cast<std::uint32_t>(*count);
    }
  }
  std::size_t timestamped = 0;
  std::size_t labelled = 0;
  std::set<std::string_view> labels;
  for (std::string_view raw : split_lines(transcript_text)) {
    const TranscriptLine line = read_transcript_line(raw);
    if (!line.timestamped) continue;
    ++timestamped;
    if (line.label) {
      ++labelled;
      labels.insert(*line.label);
    }
  }
  // At least three quarters of the timestamped lines need a label, or the count is not relied on.
  // With 8 lines, 6 labels pass (24 against 24) and 5 do not (20). Multiplying avoids rounding.
  if (timestamped == 0 || 4 * labelled < 3 * timestamped || labels.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(labels.size());
}

// Tags are added after a blank line so that a search finds them: "Hi" with tags a and b becomes
// "Hi\n\na b".
std::string indexed_body_of(std::string_view body, const std::vector<std::string>& tags) {
  std::string indexed(body);
  if (tags.empty()) return indexed;
  indexed += "\n\n";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) indexed += ' ';
    indexed += tags[i];
  }
  return indexed;
}

}  // namespace kelvanto::vault
