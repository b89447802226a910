#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kelvanto/audio/capture_message.hpp"

namespace kelvanto::audio {

inline constexpr std::size_t CAPTURE_POOL_SLOTS = 32;
// Room each pooled buffer starts with, and the room of one allocated on a miss.
inline constexpr std::size_t CAPTURE_POOL_SLOT_SAMPLES = 8192;

// A bounded lock-free queue of sample buffers shared by the sources' callbacks (which take) and
// the mixer (which gives back). Full of preallocated buffers when built, so the real-time threads
// allocate only when more than CAPTURE_POOL_SLOTS runs are in flight.
class CaptureBufferPool {
 public:
  CaptureBufferPool();
  ~CaptureBufferPool();
  CaptureBufferPool(const CaptureBufferPool&) = delete;
  CaptureBufferPool& operator=(const CaptureBufferPool&) = delete;

  // A buffer of length 0; allocates one (and counts a cold miss) when the pool is empty.
  MixerMessage take();
  // Keeps the buffer whatever its length and room; frees it when the pool is already full.
  void give_back(MixerMessage buffer);

  std::uint64_t cold_misses() const { return cold_misses_.load(std::memory_order_relaxed); }

 private:
  // Bounded MPMC ring (Vyukov): each cell's sequence tells whose turn it is.
  struct Cell {
    std::atomic<std::size_t> sequence;
    CaptureMessage* buffer = nullptr;
  };
  bool try_push(CaptureMessage* buffer);
  CaptureMessage* try_pop();

  std::array<Cell, CAPTURE_POOL_SLOTS> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<std::uint64_t> cold_misses_{0};
};

}  // namespace kelvanto::audio
