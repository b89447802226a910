/*
 * Runs queued tasks on a fixed set of worker threads, taking them in order of arrival. Shutdown
 * refuses new tasks, lets the workers empty the queue and then joins them.
 */
#include "kelvanto/app/task_runtime.hpp"

#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {

TaskRuntime::TaskRuntime(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskRuntime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) {
    // Workers joined earlier are skipped, so the destructor can follow an explicit shutdown.
    if (worker.joinable()) worker.join();
  }
}

void TaskRuntime::work() {
  base::set_current_thread_name("kelvanto-task");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so a task may itself call `spawn`.
    task();
  }
}

}  // namespace kelvanto::app
