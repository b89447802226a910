/*
 * Picks the words a transcript repeats most, as topics for the live view. The text is cut at every
 * scalar that is not alphanumeric, and the pieces are lowercased, filtered and counted in an
 * ordered map. Words with enough hits are then sorted by count and the list is cut to its maximum
 * length. No state is kept between calls, so the caller passes the whole transcript each time.
 */
#include <algorithm>
#include <map>

#include "kelvanto/app/recording/live_transcription.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app {
namespace {

// Measured in UTF-8 bytes, not letters: a word of two Cyrillic letters is four bytes long and
// passes.
constexpr std::size_t kTopicMinBytes = 4;
constexpr std::size_t kTopicMinCount = 3;
constexpr std::size_t kMaxTopics = 6;

// Sorted, so a match is a binary search.
constexpr std::string_view kStopWords[] = {
    "about",    "above",      "after",   "again",     "against",   "already", "also",   "always",
    "another",  "anything",   "around",  "because",   "been",      "before",  "being",  "below",
    "between",  "both",       "cannot",  "could",     "doesn",     "doing",   "done",   "down",
    "during",   "each",       "either",  "else",      "enough",    "even",    "ever",   "every",
    "everyone", "everything", "from",    "gonna",     "gotta",     "have",    "having", "here",
    "himself",  "into",       "itself",  "just",      "kind",      "know",    "later",  "least",
    "less",     "like",       "little",  "look",      "made",      "make",    "many",   "maybe",
    "mean",     "might",      "more",    "most",      "much",      "must",    "myself", "need",
    "never",    "next",       "nothing", "okay",      "once",      "only",    "other",  "over",
    "part",     "people",     "perhaps", "please",    "probably",  "quite",   "rather", "really",
    "right",    "said",       "same",    "says",      "seem",      "seems",   "should", "since",
    "some",     "somebody",   "someone", "something", "sometimes", "sort",    "still",  "stuff",
    "such",     "sure",       "take",    "than",      "that",      "their",   "them",   "then",
    "there",    "these",      "they",    "thing",     "things",    "think",   "this",   "those",
    "though",   "through",    "time",    "together",  "very",      "want",    "wanted", "well",
    "were",     "what",       "when",    "where",     "which",     "while",   "will",   "with",
    "without",  "would",      "yeah",    "your",      "yourself",
};
// Makes a change to the list deliberate. It checks the number of entries only, so a new word must
// still be put in its sorted place.
static_assert(std::size(kStopWords) == 133);

bool is_stop_word(std::string_view word) {
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), word);
}

bool only_ascii_digits(std::string_view word) {
  return std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// With "budget" said five times, "launch" and "hiring" three times each and "office" twice, the
// result is budget, hiring, launch.
std::vector<std::string> live_topics(std::string_view transcript) {
  std::map<std::string, std::size_t, std::less<>> counts;
  const auto count_word = [&](std::string_view word) {
    // Drops bare numbers such as "2024", while a mix such as "2024q3" still counts.
    if (word.size() < kTopicMinBytes || only_ascii_digits(word)) return;
    std::string lower = base::unicode::to_lower(word);
    // The length is tested again because lowercasing can change the number of bytes. The stop
    // words are lowercase, so they can only be matched at this point.
    if (lower.size() < kTopicMinBytes || is_stop_word(lower)) return;
    ++counts[std::move(lower)];
  };
  std::size_t pos = 0;
  std::size_t word_start = 0;
  while (pos < transcript.size()) {
    // next_scalar moves pos past the scalar, so its start is saved here to end the word before a
    // separator of any width.
    const std::size_t at = pos;
    const auto c = base::unicode::next_scalar(transcript, pos);
    if (!c) break;
    if (!base::unicode::is_alphanumeric(*c)) {
      count_word(transcript.substr(word_start, at - word_start));
      word_start = pos;
    }
  }
  // The last word has no separator after it. If the text ends in one, this piece is empty and the
  // length test drops it.
  count_word(transcript.substr(word_start));

  std::vector<std::pair<std::string, std::size_t>> kept;
  for (auto& [word, count] : counts) {
    if (count >= kTopicMinCount) kept.emplace_back(word, count);
  }
  // The map gives byte order; a stable sort by count keeps it among equals.
  std::ranges::stable_sort(kept, std::greater<>{}, &std::pair<std::string, std::size_t>::second);
  std::vector<std::string> topics;
  for (auto& [word, count] : kept) {
    if (topics.size() == kMaxTopics) break;
    topics.push_back(std::move(word));
  }
  return topics;
}

}  // namespace kelvanto::app
