/*
 * Merges byte counts from parallel downloads into one throttled stream of progress events. The
 * constructor fixes one entry per component, after which threads call report, which raises that
 * entry's atomic count and decides whether to send. An event is built from all entries at once,
 * and its done is false even when everything is complete, so the caller has to send the final one.
 */
#include "kelvanto/app/models/setup_progress.hpp"

#include <chrono>

namespace kelvanto::app::models {

SetupProgressTracker::SetupProgressTracker(const std::vector<SetupComponent>& missing, Clock now_ms,
                                           Emit emit)
    : now_ms_(std::move(now_ms)), emit_(std::move(emit)) {
  for (const auto& component : missing) {
    auto entry = std::make_unique<Entry>();
    entry->key = component.key;
    entry->label = component.label;
    // Sizes are in decimal megabytes, so 548 becomes 548,000,000 bytes.
    entry->total = std::uint64_t{component.approx_size_mb} * 1'000'000;
    grand_total_ += entry->total;
    entries_.push_back(std::move(entry));
  }
  if (!now_ms_) {
    now_ms_ = [start = std::chrono::steady_clock::now()] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count());
    };
  }
}

void SetupProgressTracker::report(std::size_t index, std::uint64_t bytes) {
  Entry& entry = *entries_[index];
  // The total is an estimate, so a file larger than expected is held at 100 percent.
  const std::uint64_t clamped = std::min(bytes, entry.total);
  std::uint64_t value = entry.count.load();
  // Raises the count but never lowers it. A failed exchange reloads value, so the loop ends once
  // another thread has stored as much or more.
  while (value < clamped && !entry.count.compare_exchange_weak(value, clamped)) {
  }
  value = std::max(value, clamped);
  const std::uint64_t now = now_ms_();
  // A full component is reported at once, past the throttle, so its completion is not swallowed.
  if (value == entry.total) {
    last_event_ms_.store(now);
    return send();
  }
  std::uint64_t last = last_event_ms_.load();
  // Another thread may have stored a later time than this one read; treating that as 0 avoids an
  // unsigned wrap to a huge gap. With last at 1000, a report at 1100 is dropped and one at 1150
  // may send.
  const std::uint64_t since = now > last ? now - last : 0;
  if (since < 150) return;
  // When several threads pass the gap check together, the one whose exchange succeeds sends and
  // the rest drop out.
  if (last_event_ms_.compare_exchange_strong(last, now)) send();
}

void SetupProgressTracker::send() {
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  std::uint64_t downloaded = 0;
  for (const auto& entry : entries_) {
    const std::uint64_t count = entry->count.load();
    downloaded += count;
    components.push_back({{"key", entry->key},
                          {"label", entry->label},
                          {"downloaded_bytes", count},
                          {"total_bytes", entry->total},
                          {"done", count >= entry->total}});
  }
  emit_({{"downloaded_bytes", downloaded},
         {"total_bytes", grand_total_},
         {"components", std::move(components)},
         {"done", false}});
}

}  // namespace kelvanto::app::models
