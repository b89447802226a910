/*
 * Runs batches of tasks on a fixed set of threads that share one queue under one mutex. Submitting
 * adds to a count of unfinished tasks and blocks until it reaches zero. If a thread cannot be
 * created, those already started are stopped and joined by the pool's destructor.
 */
#include "worker_pool.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::diarize {

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t threads,
                                                                          const std::string& prefix) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      pool->threads_.emplace_back([raw = pool.get(), i, name = fmt::format("{}{}", prefix, i)] {
        base::set_current_thread_name(name);
        raw->serve(i);
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::run(std::vector<Task> tasks) {
  std::unique_lock lock(mutex_);
  running_ += tasks.size();
  for (auto& task : tasks) queue_.push_back(std::move(task));
  work_ready_.notify_all();
  work_done_.wait(lock, [&] { return running_ == 0; });
}

void WorkerPool::serve(std::size_t index) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Stopping ends a thread only once the queue is empty, so queued tasks still run. The lock is
    // released during a task, which must not throw, since nothing here catches it.
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(index);
    lock.lock();
    if (--running_ == 0) work_done_.notify_all();
  }
}

}  // namespace kelvanto::diarize
