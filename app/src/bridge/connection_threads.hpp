#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kelvanto::app {

// One thread for each connection, up to `limit` at once, in place of a fixed pool: a connection
// that sits idle or streams events holds only its own thread, never the one a command needs.
// Past the limit the listener waits for a connection to end.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
  ~ConnectionThreads() override;

  void enqueue(std::function<void()> connection) override;
  // Waits for every connection thread to end.
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t limit_;
  std::size_t running_ = 0;
};

}  // namespace kelvanto::app
