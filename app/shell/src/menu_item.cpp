/*
 * Keeps a menu entry's text and enabled state behind a mutex, in a state shared by the copies of a
 * MenuItem, so a change through one copy shows in the others. A setter stores the value and copies
 * the observers under the lock, then calls them on its own thread after letting go.
 */
#include <mutex>
#include <vector>

#include "kelvanto/shell/tray.hpp"

namespace kelvanto::shell {

struct MenuItem::State {
  std::string id;
  mutable std::mutex mutex;
  std::string text;
  bool enabled = true;
  std::vector<std::function<void(const MenuItem&)>> observers;
};

MenuItem::MenuItem(std::string id, std::string text, bool enabled) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->text = std::move(text);
  state_->enabled = enabled;
}

const std::string& MenuItem::id() const {
  // Needs no lock, since the id is set in the constructor and not changed after. The reference is
  // good while a copy of the item lives.
  return state_->id;
}

std::string MenuItem::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

void MenuItem::set_text(std::string text) const {
  std::vector<std::function<void(const MenuItem&)>> observers;
  {
    std::lock_guard lock(state_->mutex);
    state_->text = std::move(text);
    // Observers may read text() and enabled(), which lock this same mutex, so calling them while
    // it is held would deadlock.
    observers = state_->observers;
  }
  for (const auto& observer : observers) observer(*this);
}

void MenuItem::set_enabled(bool enabled) const {
  std::vector<std::function<void(const MenuItem&)>> observers;
  {
    std::lock_guard lock(state_->mutex);
    state_->enabled = enabled;
    observers = state_->observers;
  }
  // Called even when the new value equals the old one.
  for (const auto& observer : observers) observer(*this);
}

void MenuItem::observe(std::function<void(const MenuItem&)> observer) const {
  std::lock_guard lock(state_->mutex);
  state_->observers.push_back(std::move(observer));
}

bool looks_like_png(std::string_view bytes) {
  static constexpr std::string_view signature{"\x89PNG\r\n\x1a\n", 8};
  return bytes.starts_with(signature);
}

}  // namespace kelvanto::shell
