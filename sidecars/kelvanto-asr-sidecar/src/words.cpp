/*
 * Turns timed speech tokens into words, and words into segments, with times in whole milliseconds.
 * Token text is gathered until a token begins with white space, then trimmed, timed and given the
 * mean confidence of its tokens; the finished words are grouped by the silence between them. Both
 * passes take their input in the order given, without sorting, and keep their state in locals, so
 * calls do not affect each other.
 */
#include "words.hpp"

#include <cmath>
#include <limits>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::asr_sidecar {
namespace {

// Spaces and tabs: U+0009 and the space separators (line breaks are kept).
bool is_space_or_tab(char32_t c) {
  return c == U'\t' || c == U' ' || c == U'\u00A0' || c == U'\u1680' || (c >= U'\u2000' && c <= U'\u200A') ||
         c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

std::string trim_spaces_and_tabs(const std::string& text) {
  // Works on whole scalars because several of these spaces, such as U+3000, take more than one
  // byte in UTF-8.
  const auto scalars = base::unicode::to_scalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && is_space_or_tab(scalars[begin])) ++begin;
  while (end > begin && is_space_or_tab(scalars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) base::unicode::append_utf8(out, scalars[i]);
  return out;
}

// Only the first scalar counts: "a b" does not open a new word, " b" does.
bool starts_with_white_space(const std::string& text) {
  std::size_t pos = 0;
  const auto first = base::unicode::next_scalar(text, pos);
  return first && base::unicode::is_white_space(*first);
}

}  // namespace

std::int64_t round_ms(double ms) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(ms)) return 0;
  const double rounded = std::round(ms);
  // As a double this literal is 2^63, one above the largest int64, so >= catches each value too
  // large to cast.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::int64_t seconds_to_ms(double seconds) {
  return round_ms(seconds * 1000.0);
}

std::vector<WordOut> wordsFromTokens(std::span<const TokenTiming> tokens) {
  std::vector<WordOut> words;
  std::string current;
  int count = 0;
  float sum = 0;
  double word_start = 0;
  double previous_end = 0;
  const auto close = [&](double end) {
    auto text = trim_spaces_and_tabs(current);
    if (!text.empty())
      words.push_back({seconds_to_ms(word_start), seconds_to_ms(end), std::move(text),
                       count == 0 ? 0.0f : sum / static_cast<float>(count)});
  };
  for (const auto& token : tokens) {
    // The check on current keeps the first token from closing a word that has not begun.
    if (!token.text.empty() && starts_with_white_space(token.text) && !current.empty()) {
      close(previous_end);
      current.clear();
      count = 0;
      sum = 0;
    }
    if (current.empty()) word_start = token.start_s;
    current += token.text;
    ++count;
    sum += token.confidence;
    previous_end = token.end_s;
  }
  // The last word has no following token to close it. With no tokens the text is empty and nothing
  // is added.
  close(previous_end);
  return words;
}

std::vector<SegmentOut> segmentsFromWords(std::span<const WordOut> words, std::int64_t gapMs) {
  std::vector<SegmentOut> segments;
  std::vector<WordOut> group;
  const auto flush = [&] {
    if (group.empty()) return;
    SegmentOut segment;
    segment.start_ms = group.front().start_ms;
    segment.end_ms = group.back().end_ms;
    for (const auto& word : group) {
      if (!segment.text.empty()) segment.text += ' ';
      segment.text += word.text;
    }
    segment.words = std::move(group);
    // Makes the moved-from vector certainly empty before the next word goes in.
    group.clear();
    segments.push_back(std::move(segment));
  };
  for (const auto& word : words) {
    // Saturating: times near the ends of the range never wrap into a negative gap.
    std::int64_t gap = 0;
    if (!group.empty() && __builtin_sub_overflow(word.start_ms, group.back().end_ms, &gap))
      gap = word.start_ms > group.back().end_ms ? std::numeric_limits<std::int64_t>::max() : 0;
    // Strictly greater: with gapMs 600, an end at 600 and a start at 1200 stay together, and a
    // start at 1201 splits.
    if (!group.empty() && gap > gapMs) flush();
    group.push_back(word);
  }
  flush();
  return segments;
}

}  // namespace kelvanto::asr_sidecar
