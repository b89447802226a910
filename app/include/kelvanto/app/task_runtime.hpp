#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvanto::app {

// The pool that runs command bodies as detached tasks, so the main thread never waits on them.
// Bodies may block (recording start and stop, the recorder lock), so the pool is sized for that
// rather than for the processor count.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 8);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  ~TaskRuntime();

  // Queues `task`; after `shutdown` it is dropped.
  void spawn(std::function<void()> task);
  // Lets the queued and running tasks finish, then ends the workers. Safe to call twice.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelvanto::app
