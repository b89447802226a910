#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kelvanto::app {

// A value behind its own exclusive lock; callers lock `mutex` for as long as their operation needs.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

// A value behind a reader-writer lock, held only while a copy is taken or the value replaced.
template <class T>
class ReadWriteSlot {
 public:
  ReadWriteSlot() = default;
  explicit ReadWriteSlot(T value) : value_(std::move(value)) {}

  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace kelvanto::app
