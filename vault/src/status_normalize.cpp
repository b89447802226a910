/*
 * Sorts free-form status words into a few groups for actions and decisions. The text is first
 * brought to one spelling, in lower case with single spaces between words, and then looked up in
 * fixed lists. A status on none of the lists gives no value, which leaves the choice to the
 * caller.
 */
#include "kelvanto/vault/status_normalize.hpp"

#include <algorithm>
#include <initializer_list>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {
namespace {

bool is_separator(char32_t c) {
  return c == U'-' || c == U'_' || base::unicode::is_white_space(c);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += (c >= U'A' && c <= U'Z') ? static_cast<char>(c - U'A' + U'a') : static_cast<char>(c);
    return;
  }
  // One character at a time, so no neighbour changes its lower case (a lone Σ gives σ).
  out += base::unicode::to_lower(base::unicode::to_utf8(c));
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string normalize_status_words(std::string_view text) {
  std::string out;
  bool separated = false;
  std::size_t pos = 0;
  while (const std::optional<char32_t> c = base::unicode::next_scalar(text, pos)) {
    if (is_separator(*c)) {
      separated = true;
      continue;
    }
    // The space is written only when another character follows, so separators at either end vanish
    // and a run of them becomes one: "_In - Progress " gives "in progress".
    if (separated && !out.empty()) out += ' ';
    separated = false;
    append_lower(out, *c);
  }
  return out;
}

std::optional<ActionStatusGroup> normalize_action_status(std::string_view status) {
  const std::string word = normalize_status_words(status);
  // The lists must hold normalized spellings; an entry such as "in-progress" could not match.
  if (one_of(word,
             {"new", "open", "todo", "to do", "active", "pending", "ongoing", "not started", "in progress"}))
    return ActionStatusGroup::open;
  if (one_of(word, {"done", "closed", "complete", "completed", "finished", "resolved"}))
    return ActionStatusGroup::done;
  if (one_of(word, {"later", "parked", "dropped", "blocked", "waiting", "on hold", "deferred", "canceled",
                    "cancelled", "postponed"}))
    return ActionStatusGroup::dropped;
  return std::nullopt;
}

std::optional<DecisionStatusGroup> normalize_decision_status(std::string_view status) {
  const std::string word = normalize_status_words(status);
  // The same word can fall into another group than it does for an action: "deferred" is open here
  // but dropped there.
  if (one_of(word, {"tbd", "open", "pending", "deferred", "undecided", "unresolved"}))
    return DecisionStatusGroup::open;
  if (one_of(word, {"final", "agreed", "decided", "approved", "accepted", "resolved", "confirmed"}))
    return DecisionStatusGroup::decided;
  if (one_of(word, {"revoked", "reversed", "canceled", "cancelled", "rescinded", "overturned"}))
    return DecisionStatusGroup::reversed;
  return std::nullopt;
}

}  // namespace kelvanto::vault
