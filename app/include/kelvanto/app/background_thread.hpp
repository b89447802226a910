#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvanto::app {

// A long-lived thread that polls a shared stop flag. Stopping sets the flag and waits for the
// thread; a handle that never got a thread, or was already stopped, returns at once.
class BackgroundThread {
 public:
  BackgroundThread() = default;
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;
  ~BackgroundThread() { stop_and_join(); }

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  void adopt(std::thread thread) {
    std::lock_guard lock(mutex_);
    thread_ = std::move(thread);
  }

  void stop_and_join() {
    stop_->store(true);
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(mutex_);
      thread.swap(thread_);
    }
    if (!thread || !thread->joinable()) return;
    // The thread itself may drop the last owner of its handle (it holds the application for a
    // moment when it emits); it cannot wait for itself, and ends on its own right after.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace kelvanto::app
