/*
 * Holds at most one loaded Whisper model between uses, guarded by a slot mutex that callers take
 * through a Lock object. The Lock is how a caller checks, replaces and stamps the model. The time
 * of last use has its own mutex, so it can be read while a decode keeps the slot busy.
 */
#include "kelvanto/transcriber/resident_whisper.hpp"

namespace kelvanto::transcriber {
namespace {

std::filesystem::path comparable(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  // Drops a trailing slash, so "models/a/" equals "models/a"; the root keeps its own. The
  // comparison is by text, and symbolic links are not resolved.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

}  // namespace

ResidentWhisper::ResidentWhisper(MonotonicClock clock) : clock_(std::move(clock)) {}

bool ResidentWhisper::Lock::holds(const std::filesystem::path& model) const {
  return slot_->loaded_ && comparable(slot_->loaded_->path) == comparable(model);
}

void ResidentWhisper::Lock::install(LoadedWhisper model) {
  slot_->loaded_ = std::move(model);
}

void ResidentWhisper::Lock::stamp_last_use() {
  std::lock_guard guard(slot_->last_use_mutex_);
  slot_->last_use_ = slot_->clock_();
}

ResidentWhisper::Lock ResidentWhisper::lock() {
  return Lock(*this, std::unique_lock(slot_mutex_));
}

std::optional<ResidentWhisper::Lock> ResidentWhisper::try_lock_for(std::chrono::milliseconds deadline) {
  std::unique_lock lock(slot_mutex_, deadline);
  if (!lock.owns_lock()) return std::nullopt;
  return Lock(*this, std::move(lock));
}

std::optional<ResidentWhisper::Lock> ResidentWhisper::try_lock() {
  std::unique_lock lock(slot_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Lock(*this, std::move(lock));
}

bool ResidentWhisper::unload() {
  // Waits until the current Lock is gone, so a thread that still has one must not call this. The
  // slot mutex comes before the last-use mutex, the same order as in stamp_last_use.
  std::unique_lock slot(slot_mutex_);
  const bool had = loaded_.has_value();
  loaded_.reset();
  std::lock_guard guard(last_use_mutex_);
  last_use_.reset();
  return had;
}

std::optional<MonotonicTime> ResidentWhisper::last_use() const {
  std::lock_guard guard(last_use_mutex_);
  return last_use_;
}

}  // namespace kelvanto::transcriber
