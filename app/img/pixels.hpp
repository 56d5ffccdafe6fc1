// Screen-sized pixel buffers. Fresh memory costs a page fault per 4 KiB page, which for a
// 3840 × 2400 RGBA layer (37 MB) costs more than drawing and compressing it; so large buffers
// come from a small process-wide pool of reused blocks backed by transparent huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace img {

// Blocks of at least this size go through the pool; smaller ones use the ordinary heap.
inline constexpr size_t kPoolMinBytes = 1 << 20;

// Returns a block of `bytes` bytes, aligned to 64, from the pool or fresh. Throws std::bad_alloc.
void* PoolAllocate(size_t bytes);
// Gives a block back; the pool keeps up to a bounded number of idle bytes and frees the rest.
void PoolFree(void* p, size_t bytes) noexcept;
// Frees every idle block (after a job, so an idle agent holds no screen buffers).
void PoolRelease() noexcept;
// Idle bytes held by the pool.
size_t PoolIdleBytes() noexcept;

// A std::allocator that routes large blocks through the pool and leaves elements
// default-initialised: Pixels(n) holds undefined bytes, Pixels(n, 0) zeros.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kPoolMinBytes) return static_cast<T*>(PoolAllocate(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kPoolMinBytes) {
      PoolFree(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// A layer's RGBA bytes (or any other screen-sized byte plane).
using Pixels = std::vector<uint8_t, PoolAllocator<uint8_t>>;

}  // namespace img
