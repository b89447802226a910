// Replaces the global allocation functions of the test binary so a test can count the
// allocations its own thread makes.
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace kelvanto::audio::testing {
// One counter per thread, so allocations made by other threads do not disturb a test's count, and
// no locking is needed.
thread_local std::size_t allocations_on_this_thread = 0;
}

namespace {

void* allocate(std::size_t size) {
  // Counted before the attempt, so a failed allocation counts as well.
  ++kelvanto::audio::testing::allocations_on_this_thread;
  // malloc may return null for zero bytes, while operator new must return a non-null pointer, so
  // one byte is asked for.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  ++kelvanto::audio::testing::allocations_on_this_thread;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes at 32 become 64.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // This form reports failure by null; it is noexcept, so an escaping bad_alloc would end the
  // program.
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
// free takes back memory from both malloc and aligned_alloc, so every form of delete here can use
// it.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
