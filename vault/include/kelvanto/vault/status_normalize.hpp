#pragma once

#include <optional>
#include <string>
#include <string_view>

// Status words as models and people write them, folded into the few groups the cross-meeting
// views care about. Kept here so every program that reads notes shares one vocabulary.
namespace kelvanto::vault {

// Unicode white space, "-" and "_" separate words: runs of them inside become one space and
// they vanish at both ends; every other character is lower-cased on its own (full Unicode
// lower-casing). "  In_Progress " becomes "in progress".
std::string normalize_status_words(std::string_view text);

enum class ActionStatusGroup { open, done, dropped };
enum class DecisionStatusGroup { open, decided, reversed };

// Nothing for a word in no group, among them "wip", "backlog", "wont do" and "wontfix".
std::optional<ActionStatusGroup> normalize_action_status(std::string_view status);
std::optional<DecisionStatusGroup> normalize_decision_status(std::string_view status);

}  // namespace kelvanto::vault
