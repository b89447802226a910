/*
 * Maps status text to an action status and back. One word table serves both the exact parse and
 * the output, while the lenient parse accepts many synonyms.
 */
#include <algorithm>
#include <array>
#include <initializer_list>

#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/status_normalize.hpp"

namespace kelvanto::vault {
namespace {

// A word's index is the numeric value of its status, both in from_word and in word(), so a change
// of order here must go together with the Value enum.
constexpr std::array<std::string_view, 5> kWords = {"todo", "in_progress", "done", "cancelled", "deferred"};

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::optional<ActionStatus> ActionStatus::parse_lenient(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The lists below are compared with the normalized text, so a new synonym must be added in the
  // form the normalizer returns.
  const std::string word = normalize_status_words(text);
  if (one_of(word, {"new", "todo", "open", "to do", "pending", "backlog", "not started"})) return todo;
  if (one_of(word, {"wip", "doing", "active", "ongoing", "started", "inprogress", "in progress"}))
    return in_progress;
  if (one_of(word, {"done", "closed", "complete", "completed", "finished", "resolved"})) return done;
  if (one_of(word, {"cancel", "canceled", "cancelled", "dropped", "wont do", "wontfix"})) return cancelled;
  if (one_of(word, {"later", "parked", "blocked", "waiting", "on hold", "deferred", "postponed"}))
    return deferred;
  return std::nullopt;
}

std::optional<ActionStatus> ActionStatus::from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<Value>(i);
  }
  return std::nullopt;
}

std::string_view ActionStatus::word() const {
  return kWords[value_];
}

}  // namespace kelvanto::vault
