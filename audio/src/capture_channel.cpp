/*
 * Carries messages from several sender handles to one receiver through a lock-free linked list.
 * Both ends share one `ChannelState`: `send` links a message in and raises the wake-up counter,
 * and the receiver polls the list and sleeps on that counter while it is empty. A sender count
 * tells the receiver when the channel is closed, and a flag tells the senders that the receiver is
 * gone. Only one thread at a time may receive, because `pop` moves `tail` without synchronisation.
 */
#include "kelvanto/audio/capture_channel.hpp"

namespace kelvanto::audio {
namespace detail {

// Vyukov's intrusive multi-producer single-consumer queue, plus a futex-backed wake-up counter.
struct ChannelState {
  ChannelState() : head(&stub), tail(&stub) {}
  // Runs when the last handle lets go, so nobody pushes any more; frees messages that were sent
  // but not received.
  ~ChannelState() {
    while (CaptureMessage* message = pop()) {
      if (message != &stub) delete message;
    }
  }

  void push(CaptureMessage* message) {
    message->next.store(nullptr, std::memory_order_relaxed);
    // After the exchange `message` is the newest node but cannot be reached from `tail` until the
    // store below links it in.
    CaptureMessage* previous = head.exchange(message, std::memory_order_acq_rel);
    previous->next.store(message, std::memory_order_release);
  }

  // Null when empty, or for a moment while a producer is between its two steps of `push`; that
  // producer signals right after, so the receiver's wait does not miss it.
  CaptureMessage* pop() {
    CaptureMessage* first = tail;
    CaptureMessage* next = first->next.load(std::memory_order_acquire);
    if (first == &stub) {
      if (next == nullptr) return nullptr;
      tail = next;
      first = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail = next;
      return first;
    }
    // `first` looks like the last node. If `head` differs, a producer has yet to write its link
    // into `first`, so the message cannot be given away now.
    if (first != head.load(std::memory_order_acquire)) return nullptr;
    // The stub goes behind `first` so that `tail` has a node to move to and `first` can leave the
    // list.
    push(&stub);
    next = first->next.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
    tail = next;
    return first;
  }

  void signal() {
    wakeups.fetch_add(1, std::memory_order_release);
    wakeups.notify_one();
  }

  CaptureMessage stub;
  std::atomic<CaptureMessage*> head;
  CaptureMessage* tail;  // the receiver's alone
  std::atomic<std::uint32_t> wakeups{0};
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_alive{true};
};

}  // namespace detail

std::pair<CaptureSender, CaptureReceiver> make_capture_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {CaptureSender(state), CaptureReceiver(state)};
}

CaptureSender::CaptureSender(const CaptureSender& other) : state_(other.state_) {
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

CaptureSender::~CaptureSender() {
  if (!state_) return;
  // The last sender wakes a sleeping receiver, which then finds the count at zero and reports the
  // channel closed.
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->signal();
}

std::expected<void, MixerMessage> CaptureSender::send(MixerMessage message) const {
  if (!state_ || !state_->receiver_alive.load(std::memory_order_acquire)) {
    return std::unexpected(std::move(message));
  }
  // If the receiver goes away after the check above, the message stays queued until `ChannelState`
  // is destroyed.
  state_->push(message.release());
  state_->signal();
  return {};
}

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CaptureReceiver::~CaptureReceiver() {
  release();
}

void CaptureReceiver::release() {
  if (state_) state_->receiver_alive.store(false, std::memory_order_release);
  state_.reset();
}

std::pair<CaptureReceiver::Poll, MixerMessage> CaptureReceiver::try_receive() {
  if (!state_) return {Poll::Closed, nullptr};
  if (CaptureMessage* message = state_->pop()) return {Poll::Message, MixerMessage(message)};
  if (state_->senders.load(std::memory_order_acquire) == 0) {
    // Every push finished before its sender went; one more look finds what they left.
    if (CaptureMessage* message = state_->pop()) return {Poll::Message, MixerMessage(message)};
    return {Poll::Closed, nullptr};
  }
  return {Poll::Empty, nullptr};
}

MixerMessage CaptureReceiver::receive() {
  for (;;) {
    // Read before polling: a signal that comes later changes the counter, so the wait below
    // returns at once instead of sleeping over a message.
    const std::uint32_t seen = state_ ? state_->wakeups.load(std::memory_order_acquire) : 0;
    auto [poll, message] = try_receive();
    if (poll == Poll::Message) return std::move(message);
    if (poll == Poll::Closed) return nullptr;
    state_->wakeups.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace kelvanto::audio
