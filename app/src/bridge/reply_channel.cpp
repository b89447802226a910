/*
 * Slices leave in the order they were put, and those already queued are still delivered after
 * `stopping` is set.
 */
#include "reply_channel.hpp"

#include <chrono>
#include <utility>

namespace kelvanto::app {

void ReplyChannel::put(shell::WireSlice slice) {
  {
    std::lock_guard lock(mutex_);
    slices_.push_back(std::move(slice));
  }
  ready_.notify_one();
}

std::optional<shell::WireSlice> ReplyChannel::next(const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  while (slices_.empty()) {
    if (stopping) return std::nullopt;
    // Only `put` notifies, so the 50 ms limit is what gets a newly set flag noticed.
    ready_.wait_for(lock, std::chrono::milliseconds(50));
  }
  auto slice = std::move(slices_.front());
  slices_.pop_front();
  return slice;
}

}  // namespace kelvanto::app
