#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kelvanto::app {

// Jobs that may block for minutes (model downloads, calendar hosts and the calendar store) each
// get a thread of their own, so however many wait on a silent server, the task runtime's workers
// stay free for every other command.
class BlockingPool {
 public:
  // Starts `job` on a new thread; after `drain` it is dropped.
  void spawn(std::function<void()> job);
  // Waits until every job started has ended, and takes no more.
  void drain();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

// The program's one pool.
BlockingPool& blocking_pool();

}  // namespace kelvanto::app
