/*
 * Turns the free wording of statuses into the fixed enums, and those enums back into stored words.
 * The recognising is left to the vault's tables, whose groups are mapped here one to one. The
 * protocol decoder uses these functions on each reply, and into_action_item settles how text,
 * date, flag and status combine into one action item.
 */
#include "kelvanto/summarize/normalize.hpp"

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/status_normalize.hpp"

namespace kelvanto::summarize {

std::string_view stored_word(DecisionStatus status) {
  switch (status) {
    case DecisionStatus::open:
      return "open";
    case DecisionStatus::decided:
      return "decided";
    case DecisionStatus::reversed:
      return "reversed";
  }
  return "decided";
}

// An open action has no stored word, so a caller has to treat nullopt as open and not as an error.
std::optional<std::string_view> stored_word(GeneratedActionStatus status) {
  switch (status) {
    case GeneratedActionStatus::open:
      return std::nullopt;
    case GeneratedActionStatus::completed:
      return "completed";
    case GeneratedActionStatus::deferred:
      return "deferred";
  }
  return std::nullopt;
}

std::string normalize_status_text(std::string_view word) { return vault::normalize_status_words(word); }

// An unknown word gives nullopt, which leaves the default to the caller; read_decision, for one,
// falls back to decided.
std::optional<DecisionStatus> normalize_decision_status(std::string_view word) {
  const auto group = vault::normalize_decision_status(word);
  if (!group) return std::nullopt;
  switch (*group) {
    case vault::DecisionStatusGroup::open:
      return DecisionStatus::open;
    case vault::DecisionStatusGroup::decided:
      return DecisionStatus::decided;
    case vault::DecisionStatusGroup::reversed:
      return DecisionStatus::reversed;
  }
  return std::nullopt;
}

std::optional<GeneratedActionStatus> normalize_action_status(std::string_view word) {
  const auto group = vault::normalize_action_status(word);
  if (!group) return std::nullopt;
  switch (*group) {
    case vault::ActionStatusGroup::open:
      return GeneratedActionStatus::open;
    case vault::ActionStatusGroup::done:
      return GeneratedActionStatus::completed;
    case vault::ActionStatusGroup::dropped:
      return GeneratedActionStatus::deferred;
  }
  return std::nullopt;
}

// Consumes the form, so it can be called on an rvalue only. A bare string fills just the text, and
// a form that is neither a string nor Full gives a default item.
GeneratedActionItem ActionItemRepr::into_action_item() && {
  GeneratedActionItem item;
  if (auto* text = std::get_if<std::string>(&form)) {
    item.text = std::move(*text);
    return item;
  }
  auto* full = std::get_if<Full>(&form);
  if (!full) return item;
  item.text = std::move(full->text).value_or("");
  item.owner = std::move(full->owner);
  item.due = std::move(full->due);
  item.source = std::move(full->source);
  // A date that does not parse leaves due_date unset, while the wording in due is kept either way.
  if (full->due_date) {
    if (auto date = base::parse_ymd(base::unicode::trim(*full->due_date))) item.due_date = *date;
  }
  // With done true and an unknown status word the item ends up completed; with done true and a
  // word from the open group it ends up open, and done is not set from the flag.
  const bool flag = full->done.value_or(false);
  const auto word = full->status ? normalize_action_status(*full->status) : std::nullopt;
  // A word the table knows wins over the flag; an unknown word never undoes a ticked item.
  if (word) {
    item.status = *word;
  } else {
    item.status = flag ? GeneratedActionStatus::completed : GeneratedActionStatus::open;
  }
  if (item.status == GeneratedActionStatus::completed) item.done = true;
  return item;
}

}  // namespace kelvanto::summarize
