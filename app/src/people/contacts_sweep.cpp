/*
 * Hands a contact-folding pass to the startup sweep runner and logs how it went. Nothing is
 * returned to a caller: a failure to start or to fold ends as a warning, and a pass that removed
 * nothing logs nothing.
 */
#include "kelvanto/app/people/contacts_sweep.hpp"

#include "contact_folding.hpp"
#include "kelvanto/app/startup_sweep.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::people {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

}  // namespace

void contacts_dedupe_sweep(AppState& state) {
  const auto vault = state.current_vault.read();
  // With no vault open there is nothing to fold.
  if (!vault) return;
  auto removed = fold_duplicate_contacts(state, *vault);
  if (!removed) {
    base::log::warn(kTarget, "contacts dedupe sweep failed: {}", removed.error().message());
  } else if (*removed > 0) {
    base::log::info(kTarget, "contacts dedupe: collapsed {} exact-name duplicate(s)", *removed);
  }
}

void start_contacts_dedupe_sweep(const shell::AppHandle& app) {
  if (auto started = start_startup_sweep(app, contacts_dedupe_sweep); !started)
    base::log::warn(kTarget, "contacts dedupe sweep failed: {}", started.error());
}

}  // namespace kelvanto::app::people
