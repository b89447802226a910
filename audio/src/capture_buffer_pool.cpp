/*
 * Keeps a ring of preallocated sample buffers that are taken and given back without a lock. A push
 * or pop first claims a position, then hands the cell over through its sequence number. An empty
 * ring costs a fresh allocation and a full one frees the returned buffer, so neither case waits.
 */
#include "kelvanto/audio/capture_buffer_pool.hpp"

namespace kelvanto::audio {
namespace {

static_assert((CAPTURE_POOL_SLOTS & (CAPTURE_POOL_SLOTS - 1)) == 0,
              "the ring's index mask needs a power of two");
constexpr std::size_t kMask = CAPTURE_POOL_SLOTS - 1;

MixerMessage new_buffer() {
  auto buffer = std::make_unique<CaptureMessage>();
  buffer->samples.reserve(CAPTURE_POOL_SLOT_SAMPLES);
  return buffer;
}

}  // namespace

CaptureBufferPool::CaptureBufferPool() {
  // Sequence i marks cell i free for push position i, so this must precede the pushes below.
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) try_push(new_buffer().release());
}

CaptureBufferPool::~CaptureBufferPool() {
  while (CaptureMessage* buffer = try_pop()) delete buffer;
}

MixerMessage CaptureBufferPool::take() {
  if (CaptureMessage* buffer = try_pop()) {
    buffer->kind = CaptureMessage::Kind::Samples;
    // Clearing keeps the capacity, so a reused buffer needs no new reservation.
    buffer->samples.clear();
    return MixerMessage(buffer);
  }
  cold_misses_.fetch_add(1, std::memory_order_relaxed);
  return new_buffer();
}

void CaptureBufferPool::give_back(MixerMessage buffer) {
  if (!buffer) return;
  // Ownership moves to the ring only on success; otherwise the message is freed on return.
  if (try_push(buffer.get())) buffer.release();
}

bool CaptureBufferPool::try_push(CaptureMessage* buffer) {
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & kMask];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      // A failed exchange reloads `pos`, and the loop tries again from there.
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.buffer = buffer;
        // Stored after the pointer with release order, so a pop that acquires pos + 1 also sees
        // the buffer.
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

CaptureMessage* CaptureBufferPool::try_pop() {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & kMask];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        CaptureMessage* buffer = cell.buffer;
        // Frees the cell for the push one lap later: popping position 3 leaves 3 +
        // CAPTURE_POOL_SLOTS, which that push expects.
        cell.sequence.store(pos + CAPTURE_POOL_SLOTS, std::memory_order_release);
        return buffer;
      }
    } else if (diff < 0) {
      return nullptr;  // empty
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace kelvanto::audio
