/*
 * Copies each published event into a queue per subscriber, so a slow reader holds up no other.
 * Readers block in next() on one condition variable shared by all queues, and the mutex guards
 * queues, ids and the closed flag. Closing is final.
 */
#include "kelvanto/app/bridge/event_hub.hpp"

namespace kelvanto::app {

EventHub::SubscriberId EventHub::subscribe() {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  queues_[id];
  return id;
}

void EventHub::unsubscribe(SubscriberId id) {
  std::lock_guard lock(mutex_);
  queues_.erase(id);
}

void EventHub::publish(const std::string& name, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& [id, queue] : queues_) queue.push_back({name, payload_json});
  }
  changed_.notify_all();
}

std::optional<EventHub::Event> EventHub::next(SubscriberId id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    const auto it = queues_.find(id);
    return closed_ || it == queues_.end() || !it->second.empty();
  };
  changed_.wait_for(lock, timeout, ready);
  // Looked up again because the wait releases the lock, and unsubscribe() may have erased the
  // queue meanwhile.
  const auto it = queues_.find(id);
  // Closing wins over events still queued; a timeout also gives nullopt, so callers ask closed()
  // to tell them apart.
  if (closed_ || it == queues_.end() || it->second.empty()) return std::nullopt;
  Event event = std::move(it->second.front());
  it->second.pop_front();
  return event;
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventHub::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace kelvanto::app
