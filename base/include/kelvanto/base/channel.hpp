/*
 * An unbounded queue between any number of senders and one receiver, all holding the same Shared
 * block through a shared_ptr. Senders push under the mutex and wake the receiver; the receiver
 * waits until an item is there or the sender count reaches zero. Each side learns of the other's
 * end through that block: the count tells the receiver, receiver_alive tells the senders.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvanto::base {

enum class RecvError {
  empty,         // nothing queued right now (non-blocking receive)
  timeout,       // nothing arrived before the deadline
  disconnected,  // every sender is gone and nothing is left in the queue
};

namespace channel_detail {

// The mutex guards queue, senders and receiver_alive; none of them may be touched without it.
template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Starts at one for the Sender that make_channel builds, since the constructor from a shared_ptr
  // does not count itself.
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

// The sending end of an unbounded first-in-first-out channel; copies are further senders.
// Sending never blocks.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  // The source is left with a null pointer, so its destructor releases nothing and the count stays
  // right. It must not send afterwards.
  Sender(Sender&& other) noexcept = default;
  // Taking the argument by value does the counting; after the swap it holds the old channel and
  // releases it on destruction, which also makes self-assignment harmless.
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item; gives it back when the receiver is gone.
  std::expected<void, T> send(T item) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return std::unexpected(std::move(item));
      shared_->queue.push_back(std::move(item));
    }
    // Notified after unlocking, so the woken receiver doesn't run straight into a held mutex.
    shared_->ready.notify_one();
    return {};
  }

 private:
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    // Only the drop to zero matters to a waiting receiver: going from 2 to 1 wakes nobody, going
    // from 1 to 0 ends its wait.
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// The receiving end. Queued items are handed out before the disconnection of the last sender
// is reported.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits without a deadline.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(lock);
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    // The condition is checked once more at the deadline, so an item already queued is returned
    // even when the deadline has passed.
    if (!shared_->ready.wait_until(lock, deadline,
                                   [&] { return !shared_->queue.empty() || shared_->senders == 0; })) {
      return std::unexpected(RecvError::timeout);
    }
    return take(lock);
  }

  std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration wait) {
    return recv_until(std::chrono::steady_clock::now() + wait);
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->queue.empty()) {
      return std::unexpected(shared_->senders == 0 ? RecvError::disconnected : RecvError::empty);
    }
    return take(lock);
  }

 private:
  // The lock parameter is unused and only shows that the caller holds the mutex. After a finished
  // wait, an empty queue can only mean that no sender is left.
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return std::unexpected(RecvError::disconnected);
    T item = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return item;
  }

  void close() {
    if (!shared_) return;
    // Declared outside the locked block so that undelivered items are destroyed after the mutex is
    // released. An item that owns a Sender of this channel would otherwise lock the same mutex
    // again in its destructor.
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kelvanto::base
