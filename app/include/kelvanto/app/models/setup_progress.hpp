#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvanto::app::models {

// One capability of the first-run setup and whether its files are on disk.
struct SetupComponent {
  std::string key;
  std::string label;
  std::uint32_t approx_size_mb = 0;
  bool present = false;
};

// The combined progress of one setup call's parallel downloads, shared by their threads through
// atomics only. Counts are clamped to each component's nominal size and never go down; events
// are at most one per 150 ms across all components, except that a component at its nominal size
// reports after every chunk.
class SetupProgressTracker {
 public:
  using Clock = std::function<std::uint64_t()>;  // whole milliseconds since the tracker was built
  using Emit = std::function<void(const nlohmann::ordered_json&)>;

  // `now_ms` empty: the steady clock, from now.
  SetupProgressTracker(const std::vector<SetupComponent>& missing, Clock now_ms, Emit emit);

  // The running byte count `bytes` of component `index` (in the order given).
  void report(std::size_t index, std::uint64_t bytes);
  std::uint64_t grand_total() const { return grand_total_; }

 private:
  struct Entry {
    std::string key;
    std::string label;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> count{0};
  };
  void send();

  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint64_t grand_total_ = 0;
  Clock now_ms_;
  Emit emit_;
  std::atomic<std::uint64_t> last_event_ms_{0};
};

}  // namespace kelvanto::app::models
