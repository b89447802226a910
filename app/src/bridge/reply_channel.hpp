#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "kelvanto/shell/command.hpp"

namespace kelvanto::app {

// A command's answer on its way from the thread writing it to the connection sending it: whole, or
// in slices as it is written. The writer never waits for the connection (it may hold the index), so a
// slow or vanished reader costs at most the memory of the whole answer.
class ReplyChannel {
 public:
  void put(shell::WireSlice slice);
  // The next slice once it is there; none once `stopping` is set.
  std::optional<shell::WireSlice> next(const std::atomic<bool>& stopping);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<shell::WireSlice> slices_;
};

}  // namespace kelvanto::app
