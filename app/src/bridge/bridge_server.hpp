#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace kelvanto::app {

struct BridgeServerLimits {
  // The whole request must arrive within this time of the connection's start.
  std::chrono::milliseconds request_deadline;
  // The request line and each header line; the whole head up to its blank line.
  std::size_t max_head_line;
  std::size_t max_head;
  // Connections that have not shown the token; connections that have and are still sending a body.
  std::size_t max_unadmitted;
  std::size_t max_sending_body;
};

// The bridge's HTTP server: serves one request per connection, as the library does, with limits
// of its own against clients that hold connections open or send without end. The whole request
// must arrive within the deadline of the connection's start (not just each read within the read
// timeout); a head line or the whole head past its cap ends the connection unanswered, before
// any token is looked at. Past `max_unadmitted` connections waiting without having shown the
// session token, a new one drops the oldest of them; past `max_sending_body` connections that
// have shown it and still send their body, a new one drops the oldest of those: the threads left
// always serve new requests.
class BridgeServer : public httplib::Server {
 public:
  explicit BridgeServer(const BridgeServerLimits& limits) : limits_(limits) {}

  // Called from a handler: the connection of the calling thread has shown the token, and a body
  // follows its head or not.
  void admit_current_connection(bool body_follows);
  // Called from a handler: the body of the calling thread's request is in.
  void body_received();

 private:
  enum class Phase { unadmitted, sending_body };
  struct Waiting {
    socket_t sock;
    Phase phase = Phase::unadmitted;
    bool dropped = false;  // shut down to make room; its thread still removes the entry
  };
  using WaitingList = std::list<Waiting>;

  bool process_and_close_socket(socket_t sock) override;
  // With the mutex held: makes room for one more connection in `phase`.
  void drop_oldest_if_full(Phase phase);
  void forget(WaitingList::iterator waiting);

  BridgeServerLimits limits_;
  std::mutex mutex_;
  // Connections in either phase, oldest first; `waiting_` counts those of each phase not dropped.
  WaitingList waiting_list_;
  std::array<std::size_t, 2> waiting_{};

  friend struct CurrentConnection;
};

}  // namespace kelvanto::app
