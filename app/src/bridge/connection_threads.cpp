#include "connection_threads.hpp"

#include <thread>

namespace kelvanto::app {

ConnectionThreads::~ConnectionThreads() {
  shutdown();
}

void ConnectionThreads::enqueue(std::function<void()> connection) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ < limit_; });
    ++running_;
  }
  std::thread([this, connection = std::move(connection)]() mutable {
    connection();
    connection = nullptr;
    // The last touch of this object: shutdown() may return and free it once the lock is released.
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }).detach();
}

void ConnectionThreads::shutdown() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace kelvanto::app
