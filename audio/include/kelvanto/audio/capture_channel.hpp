#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "kelvanto/audio/capture_message.hpp"

namespace kelvanto::audio {

namespace detail {
struct ChannelState;
}

// The sending end of the capture channel: unbounded, first in first out, many senders. A send
// links the message itself into the queue and wakes the receiver without taking a lock, so it
// neither blocks nor allocates. Copies are further senders; the channel closes for the receiver
// when the last one goes.
class CaptureSender {
 public:
  CaptureSender() = default;
  CaptureSender(const CaptureSender& other);
  CaptureSender(CaptureSender&& other) noexcept : state_(std::move(other.state_)) {}
  CaptureSender& operator=(CaptureSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CaptureSender();

  // Fails only when the receiver is gone; the message then comes back.
  std::expected<void, MixerMessage> send(MixerMessage message) const;

 private:
  friend std::pair<CaptureSender, class CaptureReceiver> make_capture_channel();
  explicit CaptureSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// The one receiving end, held by the mixer thread.
class CaptureReceiver {
 public:
  CaptureReceiver() = default;
  CaptureReceiver(CaptureReceiver&&) noexcept = default;
  CaptureReceiver& operator=(CaptureReceiver&& other) noexcept;
  ~CaptureReceiver();

  // Waits with no time limit for the next message; none once the channel is closed and empty.
  MixerMessage receive();

  enum class Poll { Message, Empty, Closed };
  // A waiting message without blocking.
  std::pair<Poll, MixerMessage> try_receive();

 private:
  friend std::pair<CaptureSender, CaptureReceiver> make_capture_channel();
  explicit CaptureReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<CaptureSender, CaptureReceiver> make_capture_channel();

}  // namespace kelvanto::audio
