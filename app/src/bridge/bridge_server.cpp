#include "bridge_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace kelvanto::app {
namespace {

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool wait_for(socket_t sock, short events, int timeout_ms) {
  pollfd fd{sock, events, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    port = ntohs(v6.sin6_port);
  }
  ip = text.data();
}

// A connection's socket whose reads all end at one deadline: a request trickled in a byte at a
// time fails once the deadline has passed, however lively each read looks. Until the head's
// blank line its bytes are counted: a line or the whole head past its cap fails every read and
// write, so the connection closes unanswered, its bytes never held.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::time_point deadline, std::chrono::milliseconds read_timeout,
                 std::chrono::milliseconds write_timeout, std::size_t max_head_line, std::size_t max_head)
      : sock_(sock),
        deadline_(deadline),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        max_head_line_(max_head_line),
        max_head_(max_head) {}

  bool is_readable() const override {
    return !overrun_ && wait_for(sock_, POLLIN, millis_until(deadline_, read_timeout_));
  }

  bool is_writable() const override {
    if (overrun_ || !wait_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count()))) return false;
    // A peer that has gone reads as end of file.
    char byte = 0;
    const auto peeked = ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked != 0 && (peeked > 0 || errno == EAGAIN || errno == EWOULDBLOCK);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (overrun_) return -1;
    if (offset_ == filled_) {
      if (!is_readable()) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      offset_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
    const std::size_t taken = std::min(size, filled_ - offset_);
    if (in_head_ && !count_head(std::string_view(buffer_.data() + offset_, taken))) return -1;
    std::memcpy(ptr, buffer_.data() + offset_, taken);
    offset_ += taken;
    return static_cast<ssize_t>(taken);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (overrun_ || !wait_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count()))) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_of(address, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_of(address, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  // False once the head passes a cap. The library reads the head a byte at a time, so what
  // follows its blank line is never counted.
  bool count_head(std::string_view bytes) {
    for (const char c : bytes) {
      ++head_bytes_;
      if (c == '\n') {
        // A blank line ("\r\n" or a bare "\n") ends the head.
        if (line_bytes_ == 0 || (line_bytes_ == 1 && last_ == '\r')) {
          in_head_ = false;
          return true;
        }
        line_bytes_ = 0;
      } else {
        ++line_bytes_;
      }
      last_ = c;
      if (line_bytes_ > max_head_line_ || head_bytes_ > max_head_) {
        overrun_ = true;
        return false;
      }
    }
    return true;
  }

  socket_t sock_;
  Clock::time_point deadline_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::size_t max_head_line_;
  std::size_t max_head_;
  std::array<char, 4096> buffer_{};
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
  bool in_head_ = true;
  bool overrun_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  char last_ = 0;
};

std::chrono::milliseconds millis(time_t seconds, time_t micros) {
  return std::chrono::milliseconds(seconds * 1000 + micros / 1000);
}

}  // namespace

// The connection this thread serves while it has not shown the token or is still sending its body.
struct CurrentConnection {
  static inline thread_local std::optional<BridgeServer::WaitingList::iterator> waiting;
};

void BridgeServer::drop_oldest_if_full(Phase phase) {
  const std::size_t cap = phase == Phase::unadmitted ? limits_.max_unadmitted : limits_.max_sending_body;
  auto& count = waiting_[static_cast<std::size_t>(phase)];
  if (count < cap) return;
  const auto oldest = std::ranges::find_if(
      waiting_list_, [phase](const Waiting& waiting) { return waiting.phase == phase && !waiting.dropped; });
  if (oldest == waiting_list_.end()) return;
  // Its thread sees the end of its input at once and lets the connection go.
  ::shutdown(oldest->sock, SHUT_RD);
  oldest->dropped = true;
  --count;
}

void BridgeServer::admit_current_connection(bool body_follows) {
  if (!CurrentConnection::waiting) return;
  if (!body_follows) return body_received();
  const auto waiting = *CurrentConnection::waiting;
  std::lock_guard lock(mutex_);
  if (waiting->phase == Phase::sending_body) return;
  if (!waiting->dropped) --waiting_[static_cast<std::size_t>(Phase::unadmitted)];
  drop_oldest_if_full(Phase::sending_body);
  waiting->phase = Phase::sending_body;
  if (!waiting->dropped) ++waiting_[static_cast<std::size_t>(Phase::sending_body)];
}

void BridgeServer::body_received() {
  if (!CurrentConnection::waiting) return;
  forget(*CurrentConnection::waiting);
  CurrentConnection::waiting.reset();
}

void BridgeServer::forget(WaitingList::iterator waiting) {
  std::lock_guard lock(mutex_);
  if (!waiting->dropped) --waiting_[static_cast<std::size_t>(waiting->phase)];
  waiting_list_.erase(waiting);
}

bool BridgeServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(mutex_);
    drop_oldest_if_full(Phase::unadmitted);
    CurrentConnection::waiting = waiting_list_.insert(waiting_list_.end(), Waiting{sock});
    ++waiting_[static_cast<std::size_t>(Phase::unadmitted)];
  }
  DeadlineStream stream(
      sock, Clock::now() + limits_.request_deadline, millis(read_timeout_sec_, read_timeout_usec_),
      millis(write_timeout_sec_, write_timeout_usec_), limits_.max_head_line, limits_.max_head);
  bool closed = false;
  const bool served = process_request(stream, true, closed, nullptr);
  // Dropped from the list before the socket is closed, so a later socket with the same number is
  // never shut down in its place.
  body_received();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace kelvanto::app
