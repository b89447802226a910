#include "kelvanto/app/people/contacts_sweep.hpp"

#include <system_error>
#include <thread>

#include "contact_folding.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::people {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

}  // namespace

void contacts_dedupe_sweep(AppState& state) {
  const auto vault = state.current_vault.read();
  if (!vault) return;
  auto removed = fold_duplicate_contacts(state, *vault);
  if (!removed) {
    base::log::warn(kTarget, "contacts dedupe sweep failed: {}", removed.error().message());
  } else if (*removed > 0) {
    base::log::info(kTarget, "contacts dedupe: collapsed {} exact-name duplicate(s)", *removed);
  }
}

void start_contacts_dedupe_sweep(const shell::AppHandle& app) {
  try {
    std::thread([weak = app.weak()] {
      std::shared_ptr<AppState> state;
      if (const auto handle = weak.lock()) state = handle->try_state<AppState>();
      if (state) contacts_dedupe_sweep(*state);
    }).detach();
  } catch (const std::system_error& error) {
    base::log::warn(kTarget, "contacts dedupe sweep failed: {}", error.what());
  }
}

}  // namespace kelvanto::app::people
