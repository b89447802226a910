#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace kelvanto::app {

// The bridge's HTTP server: serves one request per connection, as the library does, with two
// limits of its own against clients that hold connections open. The whole request must arrive
// within `request_deadline` of the connection's start (not just each read within the read
// timeout), and at most `max_unadmitted` connections may wait without having shown the session
// token: a new one past that drops the oldest of them.
class BridgeServer : public httplib::Server {
 public:
  BridgeServer(std::chrono::milliseconds request_deadline, std::size_t max_unadmitted)
      : request_deadline_(request_deadline), max_unadmitted_(max_unadmitted) {}

  // Called from a handler: the connection of the calling thread has shown the token.
  void admit_current_connection();

 private:
  struct Waiting {
    socket_t sock;
    bool dropped = false;  // shut down to make room; its thread still removes the entry
  };
  using WaitingList = std::list<Waiting>;

  bool process_and_close_socket(socket_t sock) override;
  void forget(WaitingList::iterator waiting);

  std::chrono::milliseconds request_deadline_;
  std::size_t max_unadmitted_;
  std::mutex mutex_;
  // Connections that have not shown the token, oldest first; `waiting_` counts those not dropped.
  WaitingList unadmitted_;
  std::size_t waiting_ = 0;

  friend struct CurrentConnection;
};

}  // namespace kelvanto::app
