/*
 * Runs each job on a detached thread of its own and counts those running, so that drain can turn
 * new jobs away and wait for the rest.
 */
#include "kelvanto/app/blocking_pool.hpp"

#include <thread>

#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {

void BlockingPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Counted before the thread exists, so drain cannot miss a job about to start.
    ++running_;
  }
  std::thread([this, job = std::move(job)]() mutable {
    base::set_current_thread_name("kelvanto-blocking");
    job();
    job = nullptr;  // what it holds goes before `drain` can return
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void BlockingPool::drain() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return running_ == 0; });
}

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace kelvanto::app
