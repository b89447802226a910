/*
 * Turns lifecycle and decision-status values into fixed words and tells which lifecycles still
 * count as open, through stateless lookups.
 */
#include "kelvanto/vault/accountability.hpp"

namespace kelvanto::vault {

std::string_view lifecycle_word(ItemLifecycle lifecycle) {
  switch (lifecycle) {
    case ItemLifecycle::open:
      return "open";
    case ItemLifecycle::committed:
      return "committed";
    case ItemLifecycle::done:
      return "done";
    case ItemLifecycle::dropped:
      return "dropped";
  }
  // Only a value outside the four enumerators gets here, and it reads as open.
  return "open";
}

bool is_still_open(ItemLifecycle lifecycle) {
  return lifecycle == ItemLifecycle::open || lifecycle == ItemLifecycle::committed;
}

std::string_view decision_status_word(DecisionStatusGroup status) {
  switch (status) {
    case DecisionStatusGroup::open:
      return "open";
    case DecisionStatusGroup::decided:
      return "decided";
    case DecisionStatusGroup::reversed:
      return "reversed";
  }
  // Here the fallback for an unlisted value is "decided".
  return "decided";
}

}  // namespace kelvanto::vault
