#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"

// The closed forms into which the model's loose statuses, action items and decisions are read.
namespace kelvanto::summarize {

enum class DecisionStatus { open, decided, reversed };
enum class GeneratedActionStatus { open, completed, deferred };

// The words stored in a note header: "open", "decided", "reversed"; "completed", "deferred" and
// none for an open action (its status key is left out).
std::string_view stored_word(DecisionStatus status);
std::optional<std::string_view> stored_word(GeneratedActionStatus status);

struct GeneratedActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;  // a phrase, never interpreted
  std::optional<std::string> source;
  std::optional<base::CivilDate> due_date;
  std::optional<bool> done;  // present (true) exactly when the status is completed
  GeneratedActionStatus status = GeneratedActionStatus::open;

  friend bool operator==(const GeneratedActionItem&, const GeneratedActionItem&) = default;
};

struct GeneratedDecision {
  std::string text;
  std::optional<std::string> owner;
  DecisionStatus status = DecisionStatus::decided;

  friend bool operator==(const GeneratedDecision&, const GeneratedDecision&) = default;
};

// One element of `action_items` as the model wrote it.
struct ActionItemRepr {
  struct Full {
    std::optional<std::string> text, owner, due, due_date, source;
    std::optional<bool> done;
    std::optional<std::string> status;
  };
  struct Unusable {};
  std::variant<std::string, Full, Unusable> form = Unusable{};

  GeneratedActionItem into_action_item() &&;
};

// Unicode white space, "-" and "_" separate; runs become one space, none at the ends; every other
// character gets its full lower-case mapping. The one vocabulary shared with the vault.
std::string normalize_status_text(std::string_view word);
std::optional<DecisionStatus> normalize_decision_status(std::string_view word);
std::optional<GeneratedActionStatus> normalize_action_status(std::string_view word);

}  // namespace kelvanto::summarize
