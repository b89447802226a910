#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvanto::app {

// Fans emitted events out to the open event streams. Each stream has its own queue, so a slow
// reader never holds up the emitter.
class EventHub {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  using SubscriberId = std::uint64_t;

  SubscriberId subscribe();
  void unsubscribe(SubscriberId id);
  void publish(const std::string& name, const std::string& payload_json);
  // The subscriber's next event, or none after `timeout` or once the hub is closed.
  std::optional<Event> next(SubscriberId id, std::chrono::milliseconds timeout);
  // Wakes every waiting stream for good.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<SubscriberId, std::deque<Event>> queues_;
  SubscriberId next_id_ = 1;
  bool closed_ = false;
};

}  // namespace kelvanto::app
