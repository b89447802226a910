#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvanto::diarize {

// Named threads that live for one stage of a run. A task gets the index of the thread it runs on.
class WorkerPool {
 public:
  using Task = std::function<void(std::size_t thread_index)>;

  // Threads are named `prefix` followed by their index from 0.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> start(std::size_t threads,
                                                                       const std::string& prefix);
  ~WorkerPool();

  // Runs every task and returns when all have ended.
  void run(std::vector<Task> tasks);

 private:
  WorkerPool() = default;
  void serve(std::size_t index);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvanto::diarize
